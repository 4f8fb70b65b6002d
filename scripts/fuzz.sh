#!/usr/bin/env bash
# make fuzz: runs each libFuzzer target for FUZZ_SECONDS and prints its executions and the
# findings of this run.
# usage: fuzz.sh FUZZ_DIR IMAGE SECONDS
# Each target's corpus starts from tests/fuzz/corpus/<target>/ (the boot target also from the
# real image); what it learns stays in FUZZ_DIR/work/<target>/, its findings (crash-*,
# timeout-*, oom-*) in FUZZ_DIR/findings/<target>/. A finding belongs in
# tests/fuzz/regressions/<target>/ once understood.
set -euo pipefail
fuzz_dir=$1 image=$2 seconds=$3
root=$(cd "$(dirname "$0")/.." && pwd)

printf '%-8s %12s %8s %8s %6s\n' target executions crashes timeouts ooms
for target in loader boot media ahci; do
  work=$fuzz_dir/work/$target findings=$fuzz_dir/findings/$target
  mkdir -p "$work" "$findings"
  cp -n "$root/tests/fuzz/corpus/$target/"* "$work/" 2>/dev/null || true
  if [ "$target" = boot ]; then
    FUZZ_DRIVER_IMAGE=$image FUZZ_WRITE_SEED=$work/real-image "$fuzz_dir/fuzz_boot"
  fi
  log=$fuzz_dir/$target.log stamp=$fuzz_dir/$target.started
  touch "$stamp" # findings of earlier runs stay in the folder, but only this run's are counted
  # -fork=1 keeps going after a finding; every input may take at most 10 s and 2 GiB.
  FUZZ_DRIVER_IMAGE=$image "$fuzz_dir/fuzz_$target" -fork=1 -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" "$work" >"$log" 2>&1 || true
  runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  count() { find "$findings" -name "$1-*" -newer "$stamp" | wc -l; }
  printf '%-8s %12s %8s %8s %6s\n' "$target" "${runs:-0}" "$(count crash)" "$(count timeout)" \
    "$(count oom)"
done
echo "logs and findings in $fuzz_dir"
