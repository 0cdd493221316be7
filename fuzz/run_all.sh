#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, each on a copy of its
# seed corpus in a temporary directory, so that the inputs a run discovers
# never land in the repository. Builds nothing.
#
#   fuzz/run_all.sh BUILD_DIR [SECONDS_PER_TARGET]
#
# An input that takes longer than ten seconds counts as a finding (a hang).
# Fails when a target is missing or reports a finding; the finding's input
# is kept in the temporary directory, whose path is printed.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [SECONDS_PER_TARGET]" >&2
  exit 2
fi
build_dir=$1
seconds=${2:-20}
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)

# Runs one target; its outcome is the file "$work/$target/passed" or not.
run_target() {
  local target=$1 corpus=$2
  local binary=$build_dir/fuzz/$target
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  if [[ ! -x $binary ]]; then
    echo "no binary at $binary" >"$work/$target/log"
    return
  fi
  cp -R "$corpus". "$work/$target/corpus/"
  if "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" \
      "$work/$target/corpus" >"$work/$target/log" 2>&1; then
    touch "$work/$target/passed"
  fi
}

# As many targets at once as there are processors: each runs on one.
parallel=$(nproc)
targets=()
for corpus in "$fuzz_dir"/corpus/*/; do
  target=$(basename "$corpus")
  targets+=("$target")
  while [[ $(jobs -rp | wc -l) -ge $parallel ]]; do wait -n || true; done
  echo "== $target ($seconds s)"
  run_target "$target" "$corpus" &
done
wait

failed=()
for target in "${targets[@]}"; do
  if [[ -e $work/$target/passed ]]; then
    echo "== $target:" $(grep -E '^stat::number_of_executed_units' \
      "$work/$target/log" || true)
  else
    echo "== $target failed:" >&2
    tail -n 60 "$work/$target/log" >&2
    failed+=("$target")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "failed: ${failed[*]}; logs and inputs in $work" >&2
  exit 1
fi
rm -rf "$work"
echo "all fuzz targets ran clean"
