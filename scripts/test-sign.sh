#!/usr/bin/env bash
# Signs the image with a throwaway key made here, checks that sbverify accepts it (and refuses
# it against another certificate), that the signed image still boots cleanly on the board, and
# that a bad key or certificate fails with the signing tool's own message and leaves no output.
# usage: test-sign.sh IMAGE EFI-BOARD
set -euo pipefail
image=$1 board=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for who in signer stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=throwaway $who" \
    -keyout "$work/$who.key" -out "$work/$who.crt" 2>/dev/null
done

bash "$root/scripts/sign.sh" "$image" "$work/signer.key" "$work/signer.crt" "$work/signed.efi" \
  >/dev/null
sbverify --cert "$work/signer.crt" "$work/signed.efi" >/dev/null
if sbverify --cert "$work/stranger.crt" "$work/signed.efi" >/dev/null 2>&1; then
  echo "sbverify accepted the signed image against the wrong certificate" >&2
  exit 1
fi
if cmp -s "$image" "$work/signed.efi"; then
  echo "signing left the image unchanged" >&2
  exit 1
fi

# A failed signing exits non-zero, shows what sbsign said (its wording, from sbsigntool and
# OpenSSL) and leaves no signed file. Cases: key, certificate, expected words.
echo "not a PEM file" >"$work/garbage.pem"
cases=(
  "garbage.pem|signer.crt|Can't load key from file"
  "signer.key|garbage.pem|Can't load certificate from file"
  "stranger.key|signer.crt|private key does not match certificate"
)
for case in "${cases[@]}"; do
  IFS='|' read -r key cert expected <<<"$case"
  rm -f "$work/refused.efi"
  if output=$(bash "$root/scripts/sign.sh" "$image" "$work/$key" "$work/$cert" \
    "$work/refused.efi" 2>&1); then
    echo "signing with $key and $cert succeeded" >&2
    exit 1
  fi
  if ! grep -qF "$expected" <<<"$output" || ! grep -qF "sign: sbsign failed" <<<"$output"; then
    echo "signing with $key and $cert: no \"$expected\" from sbsign in:" >&2
    echo "$output" >&2
    exit 1
  fi
  if [ -e "$work/refused.efi" ]; then
    echo "signing with $key and $cert left $work/refused.efi" >&2
    exit 1
  fi
done

report=$("$board" --protection on "$work/signed.efi")
grep -q "Entry 1   returned EFI_SUCCESS" <<<"$report"
grep -q "Problems  none" <<<"$report"
echo "signed image verifies and boots"
