#!/usr/bin/env bash
# Deeper mutation fuzzing of the .mat reader: the MutationFuzz test of test_matfile_hostile with
# many more mutants, over several seeds. Failing inputs are kept for reproduction (read_mat on
# one of them gives the failure again).
#   bash bench/fuzz_mat.sh [build-dir] [mutants-per-format] [number-of-seeds]
# Environment: VARNAK_MAT_FUZZ_KEEP (default ./mat-fuzz-failures), VARNAK_MAT_FUZZ_SEED (first seed).
set -uo pipefail
build="${1:-build}"
cases="${2:-20000}"
seeds="${3:-4}"
keep="${VARNAK_MAT_FUZZ_KEEP:-$PWD/mat-fuzz-failures}"
first="${VARNAK_MAT_FUZZ_SEED:-1}"
status=0
for ((s = 0; s < seeds; s++)); do
  seed=$((first + s))
  echo "== seed $seed: $cases mutants per seed file"
  start=$SECONDS
  VARNAK_MAT_FUZZ_CASES="$cases" VARNAK_MAT_FUZZ_SEED="$seed" VARNAK_MAT_FUZZ_KEEP="$keep" \
    "$build/tests/datasets/test_matfile_hostile" --gtest_filter='MatFileHostile.MutationFuzz' \
    > "${TMPDIR:-/tmp}/mat-fuzz-$$.log" 2>&1
  rc=$?
  grep -E "mutants|case [0-9]+ \(seed" "${TMPDIR:-/tmp}/mat-fuzz-$$.log"
  echo "  $((SECONDS - start)) s, exit status $rc"
  [[ $rc -eq 0 ]] || status=1
done
rm -f "${TMPDIR:-/tmp}/mat-fuzz-$$.log"
[[ $status -eq 0 ]] && echo "no failures" || echo "failures: inputs kept in $keep"
exit $status
