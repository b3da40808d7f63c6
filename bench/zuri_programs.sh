#!/usr/bin/env bash
# The tree method's programs on jasper_ridge, default network sizes: one short varnak-cascadelearn
# run (20 epochs per full node, 20 encoder epochs) timed stage by stage, then varnak-predict
# --routing all on its archive (a default-sized tree: five members at the root, three at each
# two-class node) timed per mode, and the same cascade in PyTorch (bench/predict_pytorch.py, when
# /usr/bin/python3 has torch and scipy). Prints wall times and peak memory.
#   bash bench/zuri_programs.sh [build-dir] [--full | --model zuri_models.pkl]
# --full runs varnak-cascadelearn with every default instead (up to 400 epochs per full node and
# 300 encoder epochs: most of an hour or more on a CPU); --model skips it and predicts with an
# archive of Jasper Ridge made before.
set -euo pipefail
build="${1:-build}"
short=(--epochs 20 --ssm_epochs 20)
title="--epochs 20 --ssm_epochs 20"
model=""
if [[ "${2:-}" == "--full" ]]; then
  short=()
  title="every default"
elif [[ "${2:-}" == "--model" ]]; then
  model="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"
fi
bench="$(cd "$(dirname "$0")" && pwd)"
data="$bench/../../shared/data/jasper_ridge"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Each console line prefixed with the seconds since the program started.
stamp() { /usr/bin/python3 -u -c '
import sys, time
t0 = time.time()
for line in sys.stdin:
    sys.stdout.write(f"{time.time() - t0:8.1f} {line}")'; }

# The time at which the first line containing $2 appeared in file $1.
at() { grep -m1 -F -- "$2" "$1" | awk '{print $1}'; }

if [[ -z "$model" ]]; then
  echo "== varnak-cascadelearn, jasper_ridge, $title"
  /usr/bin/time -f "  wall %e s, peak RSS %M KiB" -o "$work/time1" \
    "$build/varnak-cascadelearn" --data "$data/JasperRidge.mat" --gt "$data/JasperRidge_gt.mat" \
    "${short[@]}" --out-dir "$work/run" | stamp > "$work/learn.txt"
  cat "$work/time1"
  f="$work/learn.txt"
  echo "  encoder pre-training  $(at "$f" "=== Pre-training SSM Encoder") -> $(at "$f" "SSM pre-trained") s"
  echo "  fingerprint map       $(at "$f" "Pre-computing fingerprint map") -> $(at "$f" "Fingerprint map shape") s"
  echo "  class tree            $(at "$f" "=== Building ZURI Tree") -> $(at "$f" "Training started") s"
  echo "  tree training         $(at "$f" "=== Training ZURI Forest") -> $(at "$f" "Finished") s"
  echo "  cascade and report    $(at "$f" "=== Running Cascade Inference") -> $(at "$f" "  Saved → ") s"
  model="$work/run/zuri_models.pkl"
fi

echo
echo "== varnak-predict --routing all on that archive"
/usr/bin/time -f "  wall %e s, peak RSS %M KiB" -o "$work/time2" \
  "$build/varnak-predict" --data "$data/JasperRidge.mat" --gt "$data/JasperRidge_gt.mat" \
  --model "$model" --out-dir "$work/predict" | stamp > "$work/predict.txt"
cat "$work/time2"
grep -E "Loading models from|Models loaded|=== Running Cascade|Inference complete|Total predict time" \
  "$work/predict.txt"

if /usr/bin/python3 -c "import torch, scipy" 2> /dev/null; then
  echo
  echo "== the same cascade in PyTorch on that archive (bench/predict_pytorch.py)"
  /usr/bin/time -f "  wall %e s, peak RSS %M KiB" \
    /usr/bin/python3 "$bench/predict_pytorch.py" "$model" "$data/JasperRidge.mat" \
    "$data/JasperRidge_gt.mat"
fi
