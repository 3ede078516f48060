#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   ./test.sh              the normal build (build/)
#   ./test.sh --sanitize   the AddressSanitizer + UndefinedBehaviorSanitizer build (build-sanitize/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/setup.sh" test
if [[ "${1:-}" == "--sanitize" ]]; then
  build="$root/build-sanitize"
  "$root/scripts/build.sh" "$build" --sanitize
elif (($# == 0)); then
  build="$root/build"
  "$root/scripts/build.sh" "$build"
else
  echo "usage: ./test.sh [--sanitize]" >&2
  exit 2
fi
ctest_args=(--test-dir "$build" --output-on-failure -j 2)
if [[ "${1:-}" == "--sanitize" ]]; then
  # The independent-engine comparisons run PyTorch; they test numbers, not memory.
  ctest_args+=(-LE reference)
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
ctest "${ctest_args[@]}"
