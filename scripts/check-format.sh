#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from the repository's clang-format style
# (.clang-format); prints each offending place. Fix with: clang-format -i FILE...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
