#!/usr/bin/env bash
# The ZURI pipeline on the built-in synthetic demo scene (64 x 64 pixels, 48 bands, 4 classes):
# varnak-cascadelearn trains the class tree and writes its archive, then varnak-predict evaluates
# that archive again in all three routing modes. Everything goes to demo-out/; about two minutes
# on an 8-thread CPU.
set -euo pipefail
build="${1:-build}"
out="demo-out"
"$build/varnak-demoscene" "$out"
"$build/varnak-cascadelearn" --data "$out/demo.mat" --gt "$out/demo_gt.mat" \
  --epochs 100 --lr 0.001 --forests 2 --leaf_forests 2 --val_interval 10 --ssm_epochs 50 \
  --out-dir "$out"
"$build/varnak-predict" --data "$out/demo.mat" --gt "$out/demo_gt.mat" \
  --model "$out/zuri_models.pkl" --out-dir "$out/predict"
