#!/usr/bin/env bash
# The manual pages made from the tool's help (cmake/manpages.sh), as man
# renders them with lintian's own call: no warning from man or groff, a NAME
# line that whatis can index (the page's name, then " - " and a summary), and
# examples a line each. The pages must include the top page, a command's
# and a subcommand's.
#
#   tests/manpages_test.sh MAN1_DIR
set -euo pipefail
dir=$1
command -v man >/dev/null || { echo "manpages: man is not installed (Debian: man-db)" >&2; exit 1; }

failed=0
fail() {
  echo "$1: $2" >&2
  failed=1
}
for page in grazel grazel-render grazel-scene-save; do
  [[ -f $dir/$page.1.gz ]] || fail "$page.1.gz" "missing from $dir"
done
for file in "$dir"/*.1.gz; do
  page=$(basename "$file" .1.gz)
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$page" "$warnings"
  text=$(MANWIDTH=80 man -l "$file" 2>/dev/null)
  name=$(awk '/^NAME$/ { getline; sub(/^ +/, ""); gsub(/ +/, " "); print; exit }' <<<"$text")
  [[ $name == "$page - "?* ]] || fail "$page" "NAME is '$name'"
  # Each example on a line of its own, as typed.
  if grep -q '^EXAMPLES$' <<<"$text"; then
    examples=$(sed -n '/^EXAMPLES$/,/^[A-Z]/p' <<<"$text" | grep -c '^ *\$ ' || true)
    [[ $examples -gt 0 ]] || fail "$page" "no example set a line apiece"
  fi
  if grep -q '^ *\$ .*\$ ' <<<"$text"; then fail "$page" "two examples run together"; fi
done
exit $failed
