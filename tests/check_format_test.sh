#!/usr/bin/env bash
# scripts/check-format on a small tree of its own with the repository's
# .clang-format: formatted files pass, an aligned table fenced by
# `// clang-format off/on` passes, a build folder is not looked at, and one
# file out of format fails naming it alone. Without clang-format 14 the
# script's reason is passed on with its status 2, which CTest counts as a
# skip.
#
#   tests/check_format_test.sh SCRIPT CLANG_FORMAT_FILE
set -euo pipefail
script=$1
style=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/{lib,build}
cp "$style" "$tree/.clang-format"
printf 'int Add(int a, int b) { return a + b; }\n' >"$tree/lib/add.cpp"
printf '#pragma once\n\nint Add(int a, int b);\n' >"$tree/lib/add.h"
cat >"$tree/lib/table.cpp" <<'EOF'
// clang-format off
const int kTable[] = {1,   2,
                      30, 40};
// clang-format on
EOF
printf 'int  Unformatted( int a ){return a;}\n' >"$tree/build/generated.cpp"

status=0
out=$("$script" "$tree" 2>&1) || status=$?
if [[ $status == 2 ]]; then
  echo "$out" >&2
  exit 2
fi
if [[ $status != 0 ]]; then
  echo "FAIL: the formatted tree is refused ($status): $out" >&2
  exit 1
fi

printf 'int  Sub( int a,int b ){return a-b;}\n' >"$tree/lib/sub.cpp"
status=0
out=$("$script" "$tree" 2>&1) || status=$?
if [[ $status != 1 ]]; then
  echo "FAIL: a file out of format passes ($status): $out" >&2
  exit 1
fi
if [[ $out != *"lib/sub.cpp"* || $out == *"add."* || $out == *"table.cpp"* ||
      $out == *"generated.cpp"* ]]; then
  echo "FAIL: the message does not name lib/sub.cpp alone: $out" >&2
  exit 1
fi
