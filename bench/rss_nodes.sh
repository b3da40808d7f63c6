#!/usr/bin/env bash
# Resident memory of a multi-node varnak-cascadelearn run over time: houston13 with the
# ten-class label map (eight tree nodes, 31 members), sampled every second, then the peak of
# each node's stretch of the run. A run whose memory stays flat from node to node shows about
# the same peak for every node with as many members at once, whatever its place in the run.
#   bash bench/rss_nodes.sh [build-dir] [extra cascadelearn options...]
# Defaults to a short run (--epochs 60 --ssm_epochs 5); options given after the build directory
# are added (e.g. --epochs 400 --ssm_epochs 300 for the defaults).
set -euo pipefail
build="${1:-build}"
shift || true
extra=("$@")
[[ ${#extra[@]} -gt 0 ]] || extra=(--epochs 60 --ssm_epochs 5)
data="$(cd "$(dirname "$0")/.." && pwd)/../shared/data/houston13"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== varnak-cascadelearn, houston13 / gt10, ${extra[*]}"
start=$(date +%s.%N)
"$build/varnak-cascadelearn" --data "$data/Houston13_subset.mat" \
  --gt "$data/Houston13_subset_gt10.mat" "${extra[@]}" --out-dir "$work/run" \
  > "$work/out.txt" 2> "$work/err.txt" &
pid=$!
# Samples "seconds rss_kib"; node starts are taken from the output's banners as they appear.
: > "$work/rss.txt"
: > "$work/nodes.txt"
seen=0
while kill -0 "$pid" 2> /dev/null; do
  now=$(date +%s.%N)
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2> /dev/null || true)
  [[ -n "$rss" ]] && echo "$now $rss" >> "$work/rss.txt"
  count=$(grep -c "━━━ Node '" "$work/out.txt" || true)
  while (( seen < count )); do
    seen=$((seen + 1))
    echo "$now $(grep "━━━ Node '" "$work/out.txt" | sed -n "${seen}p" | grep -o "'[^']*'")" >> "$work/nodes.txt"
  done
  sleep 1
done
wait "$pid" || { echo "varnak-cascadelearn failed:"; tail -n 5 "$work/err.txt"; exit 1; }
end=$(date +%s.%N)

/usr/bin/python3 - "$start" "$end" "$work/rss.txt" "$work/nodes.txt" <<'PY'
import sys
start, end = float(sys.argv[1]), float(sys.argv[2])
samples = [tuple(map(float, l.split())) for l in open(sys.argv[3]) if l.strip()]
nodes = [(float(l.split()[0]), l.split()[1]) for l in open(sys.argv[4]) if l.strip()]
print(f"  wall {end - start:.0f} s, peak RSS {max(r for _, r in samples) / 2**20:.2f} GiB")
marks = [(start, "before the tree")] + nodes + [(end, None)]
for (t0, name), (t1, _) in zip(marks, marks[1:]):
    inside = [r for t, r in samples if t0 <= t < t1]
    if inside:
        print(f"  {name:18s} {t0 - start:6.0f} s -> {t1 - start:6.0f} s   "
              f"peak {max(inside) / 2**20:5.2f} GiB   at the end {inside[-1] / 2**20:5.2f} GiB")
PY
