#!/usr/bin/env bash
# Benchmarks on the real scenes in ../shared/data: scene loading, one training step and one
# evaluation pass of the default network, and whole varnak-train runs (wall time, peak memory).
#   bash bench/run.sh [build-dir]
set -euo pipefail
build="${1:-build}"
data="$(cd "$(dirname "$0")/.." && pwd)/../shared/data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== scene loading and split"
"$build/bench/bench_scene" "$data"

echo
echo "== one training step / one evaluation pass, default network"
"$build/bench/bench_step" --data "$data/jasper_ridge/JasperRidge.mat" --gt "$data/jasper_ridge/JasperRidge_gt.mat"
"$build/bench/bench_step" --data "$data/houston13/Houston13_subset.mat" --gt "$data/houston13/Houston13_subset_gt.mat"

timed() {
  if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -f "  wall %e s, user %U s, sys %S s, peak RSS %M KiB" "$@" > "$work/out.txt"
  else
    local start=$SECONDS
    "$@" > "$work/out.txt"
    echo "  wall $((SECONDS - start)) s"
  fi
}

echo
echo "== whole varnak-train runs, default sizes"
for epochs in 10 50; do
  echo "jasper_ridge, $epochs epochs:"
  timed "$build/varnak-train" --data "$data/jasper_ridge/JasperRidge.mat" \
    --gt "$data/jasper_ridge/JasperRidge_gt.mat" --epochs "$epochs" --out-dir "$work/jasper"
  echo "houston13, $epochs epochs:"
  timed "$build/varnak-train" --data "$data/houston13/Houston13_subset.mat" \
    --gt "$data/houston13/Houston13_subset_gt.mat" --epochs "$epochs" --out-dir "$work/houston"
done
echo "(epoch time = difference of the two runs / 40; both include loading, set-up and the test pass)"
