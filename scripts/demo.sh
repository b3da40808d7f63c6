#!/usr/bin/env bash
# Trains HyperspectralNet on the built-in synthetic demo scene; everything goes to demo-out/.
set -euo pipefail
build="${1:-build}"
out="demo-out"
"$build/varnak-demoscene" "$out"
"$build/varnak-train" --data "$out/demo.mat" --gt "$out/demo_gt.mat" --epochs 200 --out-dir "$out"
