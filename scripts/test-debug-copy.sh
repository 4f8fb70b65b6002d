#!/usr/bin/env bash
# The debug copy must be the shipped image plus debug information and nothing else: every
# section of the shipped image appears in the copy under the same name, at the same RVA, with the
# same VirtualSize and the same raw bytes; the sections the copy adds are all .debug_*, and
# include .debug_info and .debug_line; the entry point is the same; and gdb finds the line table
# of DriverEntry at the entry point's address (ImageBase + AddressOfEntryPoint); and every name is
# plain, none decorated.
# usage: test-debug-copy.sh SHIPPED DEBUG-COPY
set -euo pipefail
shipped=$1 debug=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "debug copy: $*" >&2; exit 1; }

# One line per section: name rva virtual-size raw-size raw-pointer.
sections() {
  llvm-readobj --sections "$1" | awk '
    /^ *Name: / { name = $2 }
    /^ *VirtualSize: / { vsize = $2 }
    /^ *VirtualAddress: / { rva = $2 }
    /^ *RawDataSize: / { rsize = $2 }
    /^ *PointerToRawData: / { print name, rva, vsize, rsize, $2 }'
}
header() { llvm-readobj --file-headers "$1" | awk -v f="$2:" '$1 == f { print $2; exit }'; }
bytes() { tail -c +$(($3 + 1)) "$1" | head -c "$2"; } # FILE SIZE OFFSET

sections "$shipped" >"$work/shipped"
sections "$debug" >"$work/debug"
[ -s "$work/shipped" ] || fail "no sections in $shipped"

while read -r name rva vsize rsize pointer; do
  read -r _ drva dvsize drsize dpointer < <(awk -v n="$name" '$1 == n' "$work/debug") ||
    fail "$name missing"
  [ "$drva $dvsize $drsize" = "$rva $vsize $rsize" ] ||
    fail "$name: RVA, VirtualSize, raw size $drva $dvsize $drsize, shipped $rva $vsize $rsize"
  cmp -s <(bytes "$shipped" "$rsize" "$pointer") <(bytes "$debug" "$drsize" "$dpointer") ||
    fail "$name: raw bytes differ"
done <"$work/shipped"

# Whatever the copy adds is debug information.
added=$(awk 'NR == FNR { seen[$1] = 1; next } !($1 in seen) { print $1 }' \
  "$work/shipped" "$work/debug")
[ -n "$added" ] || fail "adds no sections"
grep -qvx '\.debug_[a-z_]*' <<<"$added" && fail "adds sections other than .debug_*: $added"
for wanted in .debug_info .debug_line; do
  grep -qx "$wanted" <<<"$added" || fail "no $wanted section"
done

entry=$(header "$shipped" AddressOfEntryPoint)
[ "$(header "$debug" AddressOfEntryPoint)" = "$entry" ] || fail "entry point differs"
[ "$(header "$debug" ImageBase)" = "$(header "$shipped" ImageBase)" ] || fail "ImageBase differs"
entry_va=$(printf '0x%x' $(($(header "$shipped" ImageBase) + entry)))

# gdb reads the symbols and the line table: the first line of DriverEntry starts at the entry.
line=$(gdb-multiarch -nx -batch -ex 'info line DriverEntry' "$debug" 2>&1)
grep -Eq "^Line [0-9]+ of \"\./core/DriverEntry\.cpp\" starts at address $entry_va <DriverEntry" \
  <<<"$line" || fail "gdb: $line"

# Names as the source writes them: no decorated name ("?Name@@...") in the symbol table and no
# DW_AT_linkage_name in the DWARF, which is where gdb would take one from; the plain names stay.
llvm-nm "$debug" >"$work/symbols"
grep -q '?' "$work/symbols" && fail "decorated symbol names: $(grep '?' "$work/symbols")"
grep -Eq ' T DriverEntry$' "$work/symbols" || fail "no DriverEntry symbol: $(cat "$work/symbols")"
grep -Eq ' [tT] PublishAhciDevice$' "$work/symbols" || fail "no plain PublishAhciDevice symbol"
llvm-dwarfdump --debug-info "$debug" >"$work/dwarf"
grep -q 'DW_AT_linkage_name' "$work/dwarf" && fail "DW_AT_linkage_name left in the DWARF"
grep -q 'DW_AT_name.*("InitializeSerialUart")' "$work/dwarf" || fail "no InitializeSerialUart DIE"
echo "debug copy: $(wc -l <"$work/shipped") sections as shipped, adds $(echo $added)"
