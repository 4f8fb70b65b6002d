#!/usr/bin/env python3
"""Makes the debug copy of the driver image: the shipped image, byte for byte, with the DWARF
sections and the COFF symbol table of a second link of the same objects appended.

usage: attach-debug.py SHIPPED DWARF-LINK OUTPUT

lld-link 14 with /debug:dwarf always adds a CodeView entry to the debug directory in .rdata, so
the /debug:dwarf link's own .rdata is longer than the shipped one. Its code and the driver's data
are the same (same objects, same order, the directory comes after them), so its DWARF describes
the shipped image; only the debug sections and the symbol table are taken from it. Every other
byte of OUTPUT up to the end of the shipped file is the shipped image's, except five header
fields (NumberOfSections, PointerToSymbolTable, NumberOfSymbols, SizeOfImage and
SizeOfInitializedData). Layouts: PE/COFF specification, sections 3 and 4.

The names are made readable for gdb, which cannot undo the Microsoft C++ decoration the Windows
target gives every function and variable ("?InitializeSerialUart@@YAXXZ") and would show it as
the name: in .debug_abbrev every DW_AT_linkage_name becomes DW_AT_description (same size, same
form, so no other byte moves; DWARF 4, 7.5.3 and 7.5.4), so gdb names each function and variable
by its DW_AT_name and scope, and in the symbol table each decorated name gets its plain name.
"""
import shutil
import struct
import sys

SECTION_HEADER_SIZE = 40  # PE/COFF 4: section table entry
SYMBOL_SIZE = 18  # PE/COFF 5.4: symbol table record
PE32_PLUS_MAGIC = 0x20B


class Image:
    def __init__(self, path):
        with open(path, "rb") as file:
            self.data = bytearray(file.read())
        self.path = path
        if self.data[:2] != b"MZ":
            raise SystemExit(f"{path}: no MZ header")
        self.coff = struct.unpack_from("<I", self.data, 0x3C)[0] + 4  # after "PE\0\0"
        if self.data[self.coff - 4 : self.coff] != b"PE\0\0":
            raise SystemExit(f"{path}: no PE signature")
        (self.machine, self.section_count, _, self.symbol_table, self.symbol_count,
         self.optional_size, _) = struct.unpack_from("<HHIIIHH", self.data, self.coff)
        self.optional = self.coff + 20
        if struct.unpack_from("<H", self.data, self.optional)[0] != PE32_PLUS_MAGIC:
            raise SystemExit(f"{path}: not PE32+")
        self.section_table = self.optional + self.optional_size
        self.headers_size = self.field("<I", 60)  # SizeOfHeaders
        self.sections = []
        for index in range(self.section_count):
            offset = self.section_table + index * SECTION_HEADER_SIZE
            raw = bytes(self.data[offset : offset + SECTION_HEADER_SIZE])
            name = raw[:8]
            virtual_size, rva, raw_size, raw_pointer = struct.unpack_from("<IIII", raw, 8)
            self.sections.append((name, virtual_size, rva, raw_size, raw_pointer, raw))

    def long_name(self, name):
        """A section's name; "/N" names the string table entry at offset N (PE/COFF 4)."""
        name = name.rstrip(b"\0")
        if not name.startswith(b"/") or self.symbol_table == 0:
            return name
        strings = self.symbol_table + self.symbol_count * SYMBOL_SIZE + int(name[1:])
        return bytes(self.data[strings : self.data.index(b"\0", strings)])

    def field(self, fmt, offset):
        return struct.unpack_from(fmt, self.data, self.optional + offset)[0]

    def symbols_and_strings(self):
        """The symbol table and the string table after it (PE/COFF 5.6), or nothing."""
        if self.symbol_table == 0:
            return b""
        strings = self.symbol_table + self.symbol_count * SYMBOL_SIZE
        strings_size = struct.unpack_from("<I", self.data, strings)[0]
        return bytes(self.data[self.symbol_table : strings + strings_size])


DW_AT_DESCRIPTION = 0x5A  # DWARF 4, 7.5.4: both codes take one ULEB128 byte
DW_AT_LINKAGE_NAME = 0x6E
DW_FORM_IMPLICIT_CONST = 0x21  # DWARF 5 only: a constant follows the form


def uleb128(data, offset):
    """The value at offset and the offset after it."""
    value = shift = 0
    while True:
        byte = data[offset]
        offset += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, offset


def plain_linkage_names(abbrev):
    """.debug_abbrev with every DW_AT_linkage_name attribute specification renamed."""
    data = bytearray(abbrev)
    offset = 0
    while offset < len(data):
        code, offset = uleb128(data, offset)
        if code == 0:  # end of one unit's table
            continue
        _, offset = uleb128(data, offset)  # tag
        offset += 1  # DW_CHILDREN_yes or _no
        while True:
            name_at = offset
            name, offset = uleb128(data, offset)
            form, offset = uleb128(data, offset)
            if name == 0 and form == 0:
                break
            if form == DW_FORM_IMPLICIT_CONST:
                while data[offset] & 0x80:
                    offset += 1
                offset += 1
            if name == DW_AT_LINKAGE_NAME and offset - name_at == 2:
                data[name_at] = DW_AT_DESCRIPTION
    return bytes(data)


def plain_symbol_names(table, count):
    """The symbol and string tables with "?Name@..." symbols named "Name" (PE/COFF 5.4.1)."""
    strings_at = count * SYMBOL_SIZE
    symbols, strings = bytearray(table[:strings_at]), bytearray(table[strings_at:])
    index = 0
    while index < count:
        record = index * SYMBOL_SIZE
        raw = bytes(symbols[record : record + 8])
        if raw[:4] == bytes(4):  # the name is in the string table at this offset
            start = struct.unpack_from("<I", raw, 4)[0]
            name = bytes(strings[start : strings.index(b"\0", start)])
        else:
            name = raw.rstrip(b"\0")
        plain = name[1 : name.find(b"@")] if name[:1] == b"?" else b""
        if plain and plain.replace(b"_", b"a").isalnum():
            if len(plain) <= 8:
                symbols[record : record + 8] = plain.ljust(8, b"\0")
            else:
                symbols[record : record + 8] = struct.pack("<II", 0, len(strings))
                strings.extend(plain + b"\0")
        index += 1 + symbols[record + 17]  # NumberOfAuxSymbols
    struct.pack_into("<I", strings, 0, len(strings))
    return bytes(symbols + strings)


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: attach-debug.py SHIPPED DWARF-LINK OUTPUT")
    shipped, linked = Image(sys.argv[1]), Image(sys.argv[2])
    kept = shipped.section_count
    if [s[0] for s in linked.sections[:kept]] != [s[0] for s in shipped.sections]:
        raise SystemExit("the two links do not start with the same sections")
    for section in shipped.sections:
        if section[0].startswith(b"/") or section[0].startswith(b".debug"):
            raise SystemExit(f"{shipped.path} already carries debug sections")
    image_end = shipped.field("<I", 56)  # SizeOfImage
    debug = linked.sections[kept:]
    if not debug or debug[0][2] < image_end:
        raise SystemExit("the debug sections do not lie beyond the shipped image")
    table_end = shipped.section_table + linked.section_count * SECTION_HEADER_SIZE
    if table_end > shipped.headers_size:
        raise SystemExit("no room in the headers for the debug section table")

    file_alignment = shipped.field("<I", 36)
    out = bytearray(shipped.data)
    out.extend(bytes(align(len(out), file_alignment) - len(out)))
    headers = bytearray()
    debug_raw_size = 0
    for name, _, _, raw_size, raw_pointer, raw in debug:
        header = bytearray(raw)
        struct.pack_into("<I", header, 20, len(out) if raw_size else 0)  # PointerToRawData
        contents = linked.data[raw_pointer : raw_pointer + raw_size]
        if linked.long_name(name) == b".debug_abbrev":
            contents = plain_linkage_names(contents)
        out.extend(contents)
        out.extend(bytes(align(len(out), file_alignment) - len(out)))
        debug_raw_size += raw_size
        headers.extend(header)
    shipped_table_end = shipped.section_table + kept * SECTION_HEADER_SIZE
    out[shipped_table_end : shipped_table_end + len(headers)] = headers

    symbols = linked.symbols_and_strings()
    if symbols:
        symbols = plain_symbol_names(symbols, linked.symbol_count)
    struct.pack_into("<HHIII", out, shipped.coff, shipped.machine, linked.section_count,
                     struct.unpack_from("<I", shipped.data, shipped.coff + 4)[0],
                     len(out) if symbols else 0, linked.symbol_count if symbols else 0)
    out.extend(symbols)
    struct.pack_into("<I", out, shipped.optional + 56, linked.field("<I", 56))
    struct.pack_into("<I", out, shipped.optional + 8, shipped.field("<I", 8) + debug_raw_size)
    with open(sys.argv[3], "wb") as file:
        file.write(out)
    shutil.copymode(sys.argv[1], sys.argv[3])


if __name__ == "__main__":
    main()
