# bash completion for morvix: its commands, each command's options, the
# key paths and value names that the hive holds, and file names after a
# redirection. --machine or --user before the command picks the layer whose
# keys and values are offered.

# Where the command is among COMP_WORDS, after --machine or --user, into
# _morvix_at, and those options into the array _morvix_layer.
_morvix_command_at() {
  _morvix_at=1
  _morvix_layer=()
  while ((_morvix_at < COMP_CWORD)); do
    case ${COMP_WORDS[_morvix_at]} in
      --machine | --user) _morvix_layer+=("${COMP_WORDS[_morvix_at]}") ;;
      *) break ;;
    esac
    ((_morvix_at++))
  done
}
_morvix_positional() {
  # The command's arguments before the current word, without its options
  # and their values, nor redirections and their files, into the array
  # _morvix_words, as the program will see them (quotes and escapes undone).
  local i
  _morvix_words=()
  for ((i = _morvix_at + 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --file | --depth | --count | *\> | *\<) ((i++)) ;;
      -*) ;;
      *) _morvix_words+=("$(_morvix_dequote "${COMP_WORDS[i]}")") ;;
    esac
  done
}

# A word as typed, with its quotes and backslash escapes undone.
_morvix_dequote() {
  local word=$1
  case $word in
    \'*) word=${word#\'}; word=${word%\'} ;;
    \"*)
      word=${word#\"}; word=${word%\"}
      word=${word//\\\\/\\}; word=${word//\\\"/\"}
      ;;
    *)
      local plain="" c
      while [[ -n $word ]]; do
        c=${word:0:1}
        if [[ $c == \\ && ${#word} -gt 1 ]]; then c=${word:1:1}; word=${word:2}; else word=${word:1}; fi
        plain+=$c
      done
      word=$plain
      ;;
  esac
  printf '%s' "$word"
}

# Subkeys below the path being typed, in the form it is typed in: a caller
# path (parts separated by slashes) or a full form (Software\Quillmar\...,
# HKLM\... or HKEY_LOCAL_MACHINE\...), which are offered too.
_morvix_complete_path() {
  local current
  current=$(_morvix_dequote "$1")
  local parent="" separator=/ line form
  [[ $current == *\\* ]] && separator=\\
  if [[ $current == */* || $current == *\\* ]]; then
    parent=${current%[/\\]*}
    parent+=${current:${#parent}:1}
  fi
  local -a found=()
  while IFS= read -r line; do
    [[ $line == *\\ ]] || continue
    line=$parent${line%\\}$separator
    [[ $line == "$current"* ]] && found+=("$line")
  done < <("${COMP_WORDS[0]}" "${_morvix_layer[@]}" ls --names -- "$parent" 2>/dev/null)
  if [[ -n $current ]]; then
    for form in 'Software\Quillmar\' 'HKLM\Software\Quillmar\' 'HKEY_LOCAL_MACHINE\Software\Quillmar\'; do
      [[ $form == "$current"* && $form != "$current" ]] && found+=("$form")
    done
  fi
  COMPREPLY=("${found[@]}")
  compopt -o nospace -o filenames 2>/dev/null
}

# Values of the key named by the command's first argument.
_morvix_complete_name() {
  local current line
  current=$(_morvix_dequote "$1")
  local -a found=()
  while IFS= read -r line; do
    [[ $line == *\\ ]] && continue
    [[ $line == "$current"* ]] && found+=("$line")
  done < <("${COMP_WORDS[0]}" "${_morvix_layer[@]}" ls --names -- "${_morvix_words[0]}" 2>/dev/null)
  COMPREPLY=("${found[@]}")
  compopt -o filenames 2>/dev/null
}

_morvix() {
  local current=${COMP_WORDS[COMP_CWORD]}
  local commands="version get-dword set-dword get-string set-string get-item set-item remove ls tree export import watch batch help"
  local _morvix_at
  local -a _morvix_layer
  _morvix_command_at
  if ((COMP_CWORD == _morvix_at)); then
    local layers="--machine --user"
    ((${#_morvix_layer[@]} > 0)) && layers=""
    if ((_morvix_at == 1)); then
      COMPREPLY=($(compgen -W "$commands $layers --help --version -V" -- "$current"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$current"))
    fi
    return
  fi
  local command=${COMP_WORDS[_morvix_at]}
  local options
  case $command in
    get-dword|get-string) options="-q --quiet --json --help" ;;
    get-item) options="-q --quiet --raw --json --help" ;;
    set-string) options="--delete --help" ;;
    set-item) options="--file --delete --help" ;;
    remove) options="--force --help" ;;
    ls) options="--json --names --help" ;;
    tree) options="--depth --json --help" ;;
    export) options="--regedit4 --version5 --help" ;;
    import) options="--replace --dry-run --help" ;;
    watch) options="--subtree --count --help" ;;
    help) options="$commands" ;;
    *) options="--help" ;;
  esac
  local previous=${COMP_WORDS[COMP_CWORD - 1]}
  # A file after a redirection (> backup.reg, < backup.reg), after --file
  # and as import's argument.
  if [[ $previous == *\> || $previous == *\< || $previous == --file ||
        ($previous != --help && $command == import) ]]; then
    COMPREPLY=($(compgen -f -- "$current"))
    [[ $current == -* && $previous != *[\<\>] ]] && COMPREPLY+=($(compgen -W "$options" -- "$current"))
    compopt -o filenames 2>/dev/null
    return
  fi
  if [[ $previous == --depth || $previous == --count ]]; then
    COMPREPLY=()  # a number
    return
  fi
  if [[ $current != -* ]]; then
    local -a _morvix_words
    _morvix_positional
    local position=${#_morvix_words[@]}
    case $command in
      get-*|set-*|remove|ls|tree|export|watch)
        if ((position == 0)); then
          _morvix_complete_path "$current"
          return
        fi
        ;;&
      get-*|set-*|remove)
        if ((position == 1)); then
          _morvix_complete_name "$current"
          return
        fi
        ;;
    esac
    # Nothing else to offer: options only once a '-' is typed, so that
    # completion never puts one in by itself.
    if [[ $command != help ]]; then
      COMPREPLY=()
      return
    fi
  fi
  COMPREPLY=($(compgen -W "$options" -- "$current"))
}
complete -F _morvix morvix
