#!/usr/bin/env bash
# make bench: runs the bench command given after FIGURES, prints its figures and writes them to
# FIGURES with when and where they were measured. The file is written only once the bench has
# finished, so an interrupted run leaves the last complete figures in place.
# usage: bench.sh FIGURES COMMAND [ARGUMENT...]
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: bench.sh FIGURES COMMAND [ARGUMENT...]" >&2; exit 2; }
figures=$1
shift
partial=$(mktemp "${figures}.XXXXXX")
trap 'rm -f "$partial"' EXIT
{
  echo "# make bench, $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores: $(uname -srm)"
  echo "# $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
} >"$partial"
"$@" | tee -a "$partial"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && mv "$partial" "$figures" && trap - EXIT && echo "figures written to $figures"
exit "$status"
