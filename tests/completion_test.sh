#!/usr/bin/env bash
# The bash completion (tools/completion/grazel.bash) driven as bash drives it,
# through COMP_WORDS and COMP_CWORD, against the built tool: commands, a
# command's options, the outputs and choices an option lists, and the
# parameter names of the module that the command line would load.
#
#   tests/completion_test.sh TOOL COMPLETION
set -euo pipefail
tool=$1
# shellcheck source=/dev/null
source "$2"

# The words after the tool (the last one the word being completed), and the
# completions expected, in the tool's order.
cases=(
  "re                                        | render"
  "scene s                                   | save"
  "render --outp                             | --output"
  "render --out x.png --qu                   | --quiet"
  "render --output no                        | normal"
  "render --output color,no                  | color,normal"
  "sample --columns mo                       | mono"
  "render --normal-convention d              | directx"
  "render --set numScr                       | numScratches="
  "render --set coords.uT                    | coords.uTiling="
  "scene save look.json --set maxA           | maxAngle="
  "render --key maxA                         | maxAngle@"
  "render --key lay                          | "
  "render --plugin /nonexistent.dlt --set nu | "
)
failed=0
for case in "${cases[@]}"; do
  read -r -a words <<<"${case%%|*}"
  expected=${case#*| }
  COMP_WORDS=("$tool" "${words[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _grazel
  got="${COMPREPLY[*]}"
  if [[ $got != "$expected" ]]; then
    echo "grazel ${words[*]}<Tab>: expected '$expected', got '$got'" >&2
    failed=1
  fi
done
exit $failed
