#!/usr/bin/env bash
# Writes the manual pages of the tool into DIR/man1, from the tool's own
# help, with help2man:
#
#   manpages.sh TOOL VERSION DATE DIR
#
# grazel.1.gz from `grazel --help`, grazel-render.1.gz from `grazel render
# --help`, and so on for every command that a help lists under
# "Subcommands:", theirs too (grazel-scene-save.1.gz). Each page is dated
# DATE (the release's, as the Debian changelog gives it), so that the same
# help makes the same page, compressed with gzip -9n as Debian has them, and
# names the others under SEE ALSO.
set -euo pipefail
[[ $# -eq 4 ]] || { echo "usage: manpages.sh TOOL VERSION DATE DIR" >&2; exit 2; }
tool=$1 version=$2 out=$4/man1
SOURCE_DATE_EPOCH=$(date -d "$3" +%s)
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The commands under a help's "Subcommands:" heading, one a line.
subcommands() {
  "$tool" "$@" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1; next }
                             on && !/^  / { on = 0 }'
}

# Every command's words ("render", "scene save"), depth first.
commands=()
walk() {
  local command
  for command in $(subcommands "$@"); do
    commands+=("${*:+$* }$command")
    walk "$@" "$command"
  done
}
walk

page_of() { local words=${1:+grazel $1}; echo "${words:-grazel}" | tr ' ' -; }

see_also=""
for words in "" "${commands[@]}"; do
  see_also+="${see_also:+,
}.BR $(page_of "$words") (1)"
done

mkdir -p "$out"
rm -f "$out"/grazel*.1.gz
for words in "" "${commands[@]}"; do
  page=$(page_of "$words")
  # shellcheck disable=SC2086  # the command's words, split on purpose
  help=$("$tool" $words --help)
  # NAME: the help's first line, less the tool's own "grazel: " before it.
  summary=$(head -n 1 <<<"$help" | sed 's/^grazel: //')
  # SYNOPSIS: the usage line with the command's words in bold and the rest
  # as the placeholders they are.
  usage=$(sed -n 's/^Usage: [^ ]*//p' <<<"$help" | head -n 1)
  usage=${usage#" $words"}
  usage=${usage# }
  usage=$(sed -E 's/([A-Z][A-Z_]+)/\\fI\1\\fR/g' <<<"$usage")

  # help2man runs the page's program with --help: a stand-in of that name
  # prints the command's help with each example marked as one ("  $ "),
  # which help2man then sets a line apiece.
  cat >"$work/$page" <<'EOF'
#!/bin/sh
printf '%s\n' "$GRAZEL_HELP" | sed '/^Examples:/,/^$/ s/^  \([^ $]\)/  $ \1/'
EOF
  chmod +x "$work/$page"
  {
    printf '[SYNOPSIS]\n.B %s\n%s\n' "grazel${words:+ $words}" "$usage"
    printf '[SEE ALSO]\n%s\n' "$(grep -v "^\.BR $page (1)" <<<"$see_also" | sed '$ s/,$//')"
  } >"$work/$page.h2m"
  GRAZEL_HELP=$help help2man --no-info --section=1 --manual="Grazel Manual" \
    --source="Grazel $version" --version-string="$version" --name="$summary" \
    --include="$work/$page.h2m" --output="$work/$page.1" "$work/$page"
  # Examples as they are typed, a line each, not filled into a paragraph.
  awk '/^\.SH/ { if (examples) print ".fi"; examples = ($0 == ".SH EXAMPLES"); print
                 if (examples) print ".nf"; next }
       { print } END { if (examples) print ".fi" }' "$work/$page.1" | gzip -9n >"$out/$page.1.gz"
done
