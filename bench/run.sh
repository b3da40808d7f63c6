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

echo
echo "== model archive of a default-sized tree (jasper_ridge: 5 + 3 + 3 members), save and load"
"$build/bench/bench_archive" --dir "$work"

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

echo
echo "== cascade inference, jasper_ridge, default-sized tree (5 members at the root, 3 per two-class node, untrained)"
"$build/bench/bench_cascade" --data "$data/jasper_ridge/JasperRidge.mat" --gt "$data/jasper_ridge/JasperRidge_gt.mat"

echo
echo "== encoder pre-training, jasper_ridge, default sizes (300 epochs, batch 512, the real split)"
timed "$build/bench/bench_specwarm" --data "$data/jasper_ridge/JasperRidge.mat" --gt "$data/jasper_ridge/JasperRidge_gt.mat"
tail -n 2 "$work/out.txt"

echo
echo "== routing-head training, jasper_ridge (200 full-batch epochs, d_model 64)"
timed "$build/bench/bench_router" --data "$data/jasper_ridge/JasperRidge.mat" --gt "$data/jasper_ridge/JasperRidge_gt.mat"
grep -E "^(fingerprint|train_router|peak)" "$work/out.txt"

echo
echo "== tree trainer: root of jasper_ridge, one member of the default network, 40 epochs"
echo "(compare the time per epoch with bench_step's training step and varnak-train's epochs above)"
"$build/bench/bench_forestfit" --data "$data/jasper_ridge/JasperRidge.mat" \
  --gt "$data/jasper_ridge/JasperRidge_gt.mat" --epochs 40 > "$work/forestfit.txt"
tail -n 3 "$work/forestfit.txt"

echo
bash "$(dirname "$0")/zuri_programs.sh" "$build"

echo
echo "== resident memory of a multi-node tree run, node by node"
bash "$(dirname "$0")/rss_nodes.sh" "$build"
