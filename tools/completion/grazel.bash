# bash completion for grazel: its commands, each command's options, the
# values an option lists (--output's outputs, --columns', a {choice}), and
# for --set NAME=VALUE and --key NAME@FRAME=VALUE the parameter names of the
# module the command line would load (--plugin PATH, or the tool's own).
# Everything is asked of the tool being completed (its --help and `params
# --format json`), so the completion follows whichever grazel it is.
# Installed as share/bash-completion/completions/grazel, where bash-completion
# loads it on the first Tab after `grazel`.

# The help of the command whose words are given, or nothing.
_grazel_help() {
  "$_grazel_tool" "$@" --help 2>/dev/null
}

# The commands under a help's "Subcommands:" heading.
_grazel_subcommands() {
  awk '/^Subcommands:/ { on = 1; next }
       on && /^  [a-z]/ { print $1; next }
       on && !/^  / { on = 0 }'
}

# A help's options, one a line: "NAME<TAB>VALUE<TAB>VALUES", VALUE the
# option's placeholder (empty for a switch) and VALUES the words it takes, if
# the help lists them: the {a,b} of CLI11's placeholder, or the one-word items
# after the colon of its description ("what to bake: color, mono, ...").
_grazel_options() {
  awk '
    function flush() {
      if (name == "") return
      values = ""
      if (match(value, /\{[^}]*\}/)) {
        values = substr(value, RSTART + 1, RLENGTH - 2)
        gsub(/,/, " ", values)
      } else if (value ~ /^TEXT/ && (at = index(text, ": ")) > 0) {
        n = split(substr(text, at + 2), items, /, */)
        for (i = 1; i <= n; i++) {
          item = items[i]
          sub(/ *\(.*$/, "", item)
          if (item ~ /^[a-z0-9]+$/) values = values (values == "" ? "" : " ") item
        }
      }
      for (i = 1; i <= names_n; i++) printf "%s\t%s\t%s\n", names[i], value, values
      name = ""
    }
    /^[A-Za-z].*:$/ { flush(); on = ($0 == "Options:"); next }
    !on { next }
    /^  -/ {
      flush()
      line = substr($0, 3)
      split(line, parts, /  +/)
      head = parts[1]
      text = substr(line, length(head) + 1)
      sub(/^ +/, "", text)
      name = head; value = ""
      if ((space = index(head, " ")) > 0) {
        name = substr(head, 1, space - 1)
        value = substr(head, space + 1)
      }
      names_n = split(name, names, /,/)
      next
    }
    /^      / && name != "" { line = $0; sub(/^ +/, "", line); text = text " " line; next }
    { flush() }
    END { flush() }'
}

# The parameter names --set takes (the module's parameters with a value, and
# the UV generator's coords.NAME that the command's HELP lists), or with
# "key" those --key takes (the module's animatable ones).
_grazel_params() {
  local kind=$1 plugin=$2 help=$3
  "$_grazel_tool" params --format json ${plugin:+--plugin "$plugin"} 2>/dev/null |
    awk -v kind="$kind" '/"default":/ && (kind != "key" || /"animatable":true/) {
      if (match($0, /"name":"[^"]*"/)) print substr($0, RSTART + 8, RLENGTH - 9)
    }'
  [[ $kind == key ]] || grep -o 'coords\.[a-z][A-Za-z]*' <<<"$help" | sort -u
}

_grazel() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local _grazel_tool=${COMP_WORDS[0]}
  _grazel_tool=${_grazel_tool/#\~/$HOME}
  type -P "$_grazel_tool" >/dev/null || _grazel_tool=grazel
  COMPREPLY=()

  # The command's words so far (render, scene save) and --plugin's value.
  local -a words=()
  local plugin="" i word help options subcommands
  help=$(_grazel_help)
  options=$(_grazel_options <<<"$help")
  subcommands=$(_grazel_subcommands <<<"$help")
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      [[ $word == --plugin ]] && plugin=${COMP_WORDS[i + 1]}
      # An option that takes a value takes the next word with it.
      if [[ -n $(awk -F '\t' -v o="$word" '$1 == o && $2 != ""' <<<"$options") ]]; then
        ((i++))
      fi
    elif grep -qx -- "$word" <<<"$subcommands"; then
      words+=("$word")
      help=$(_grazel_help "${words[@]}")
      options=$(_grazel_options <<<"$help")
      subcommands=$(_grazel_subcommands <<<"$help")
    fi
  done

  local line value values
  line=$(awk -F '\t' -v o="$prev" '$1 == o' <<<"$options" | head -n 1)
  if [[ -n $line ]]; then
    IFS=$'\t' read -r _ value values <<<"$line"
    case $prev in
      --set | --key)
        local kind=set
        [[ $prev == --key ]] && kind=key
        compopt -o nospace 2>/dev/null || :
        mapfile -t COMPREPLY < <(compgen -W "$(_grazel_params "$kind" "$plugin" "$help")" -S "$([[ $kind == key ]] && echo @ || echo =)" -- "$cur")
        return
        ;;
    esac
    if [[ -n $values ]]; then
      # A comma-separated list: complete its last item.
      local before=""
      [[ $cur == *,* ]] && before=${cur%,*},
      mapfile -t COMPREPLY < <(compgen -W "$values" -P "$before" -- "${cur##*,}")
      return
    fi
    # A file, a number, an address: the shell's own completion (files).
    [[ -n $value ]] && return
  fi

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(cut -f 1 <<<"$options")" -- "$cur")
  elif [[ -n $subcommands ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
  fi
}
complete -o default -F _grazel grazel
