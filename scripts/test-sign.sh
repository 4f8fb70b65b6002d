#!/usr/bin/env bash
# Signs the image with a throwaway key made here, checks that sbverify accepts it (and refuses
# it against another certificate), and that the signed image still boots cleanly on the board.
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

report=$("$board" "$work/signed.efi")
grep -q "Exit 1    EFI_SUCCESS" <<<"$report"
grep -q "Problems  none" <<<"$report"
echo "signed image verifies and boots"
