#!/usr/bin/env bash
# Signs the driver image for Secure Boot (Authenticode, with sbsign) and verifies the result.
# usage: sign.sh IMAGE KEY CERT OUTPUT
# KEY is the PEM private key and CERT the PEM certificate of the signer; the key stays where it
# is and is never printed or copied.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: sign.sh IMAGE KEY CERT OUTPUT" >&2
  exit 2
fi
image=$1 key=$2 cert=$3 output=$4
for file in "$image" "$key" "$cert"; do
  if [ ! -r "$file" ]; then
    echo "sign: cannot read $file" >&2
    exit 2
  fi
done
sbsign --key "$key" --cert "$cert" --output "$output" "$image" 2>/dev/null
sbverify --cert "$cert" "$output" >/dev/null
echo "$output"
