#!/usr/bin/env bash
# Fails when a C++ or proto source differs from what clang-format makes of it, or an enum
# value is not in the tree's one style (check-enum-names.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.proto')
bad=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then
    echo "check-format: $f is not formatted (clang-format -i $f)"
    bad=1
  fi
done
bash scripts/check-enum-names.sh || bad=1
exit $bad
