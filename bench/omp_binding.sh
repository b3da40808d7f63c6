#!/usr/bin/env bash
# CPU use of varnak-train and varnak-cascadelearn on samson with and without OpenMP binding
# (OMP_PROC_BIND=close, as many cluster job scripts set it): wall time, user + system time and
# the CPUs kept busy on average ((user + sys) / wall). Short runs; the two settings should
# keep about as many CPUs busy.
#   bash bench/omp_binding.sh [build-dir] [cpu-list for taskset, default: all]
set -euo pipefail
build="${1:-build}"
cpus="${2:-}"
data="$(cd "$(dirname "$0")/.." && pwd)/../shared/data/samson"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pin=()
[[ -n "$cpus" ]] && pin=(/usr/bin/taskset -c "$cpus")

run() {
  local label="$1"
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > "$work/out.txt"
  read -r wall user sys rss < "$work/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" \
    'BEGIN { printf "  %-40s wall %7.1f s  user+sys %8.1f s  CPUs busy %5.2f  peak RSS %d MiB\n", l, w, u + s, (u + s) / w, r / 1024 }'
}

for bind in unset close; do
  env_args=(/usr/bin/env -u OMP_PROC_BIND -u OMP_PLACES)
  [[ "$bind" == close ]] && env_args+=(OMP_PROC_BIND=close)
  run "varnak-train --epochs 10, OMP_PROC_BIND=$bind" "${env_args[@]}" "${pin[@]}" \
    "$build/varnak-train" --data "$data/Samson.mat" --gt "$data/Samson_gt.mat" --epochs 10 \
    --out-dir "$work/train_$bind"
  run "varnak-cascadelearn --epochs 10, OMP_PROC_BIND=$bind" "${env_args[@]}" "${pin[@]}" \
    "$build/varnak-cascadelearn" --data "$data/Samson.mat" --gt "$data/Samson_gt.mat" \
    --epochs 10 --ssm_epochs 10 --out-dir "$work/learn_$bind"
done
