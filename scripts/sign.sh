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

# The tools' own messages are what says which file is wrong and why, so a failure shows them
# (sbsign names the files and quotes OpenSSL; neither tool prints key material).
run() { # TOOL ARGS...
  local messages
  if ! messages=$("$@" 2>&1); then
    echo "sign: $1 failed:" >&2
    sed 's/^/  /' <<<"$messages" >&2
    return 1
  fi
}
rm -f "$output"
run sbsign --key "$key" --cert "$cert" --output "$output" "$image"
# An output that does not verify is not left behind to be shipped by mistake.
if ! run sbverify --cert "$cert" "$output"; then
  rm -f "$output"
  exit 1
fi
echo "$output"
