# bash completion for zandle(1). Installed as
# share/bash-completion/completions/zandle; source it by hand otherwise.

_zandle() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local sub=
  # "--opt=value": readline splits the word at "=".
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD-2]}
  fi
  # "zandle ui ...": the web interface, with options of its own.
  [[ $COMP_CWORD -ge 2 && ${COMP_WORDS[1]} == ui ]] && sub=ui

  case $prev in
    --format) COMPREPLY=($(compgen -W 'text json fdupes csv jsonl sh' -- "$cur")); return ;;
    --sort) COMPREPLY=($(compgen -W 'waste size count path' -- "$cur")); return ;;
    --order) COMPREPLY=($(compgen -W 'name time ctime depth first newest oldest shortest original' -- "$cur")); return ;;
    --link) COMPREPLY=($(compgen -W 'hard symbolic reflink' -- "$cur")); return ;;
    --keep) COMPREPLY=($(compgen -W 'first newest oldest shortest original' -- "$cur")); return ;;
    --prefer|--protect|--reference|--unique-in|--against) _zandle_files -d "$cur"; return ;;
    --files-from|--log|--from) _zandle_files -f "$cur"; return ;;
    --min-size|--max-size|--max-files|--exclude|-x|--exclude-glob|--name|--threads|-j|--port|--top|--max-depth)
      COMPREPLY=(); return ;;
  esac

  if [[ $cur == -* ]]; then
    local main_opts='--min-size --max-size --exclude --exclude-glob --name --one-file-system --no-hidden --max-depth
      --follow-symlinks --files-from --null --max-files --threads --cache --no-cache
      --format --json --print0 --summary --skipped --exit-duplicates --quiet --stats --verbose
      --dirs --sort --top --omit-first --facts --from
      --delete --trash --link --relative --same-owner --keep --prefer --protect --no-recompare --log
      --dry-run --yes --interactive --order --reverse
      --isolate --reference --unique-in --against --help --version'
    local ui_opts='--port --no-open --help'
    if [[ $sub == ui ]]; then
      COMPREPLY=($(compgen -W "$ui_opts" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$main_opts" -- "$cur"))
    fi
    return
  fi
  if [[ -z $sub && $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W ui -- "$cur"))
  fi
  if [[ $sub == ui ]]; then _zandle_files -d "$cur" -a; else _zandle_files -f "$cur" -a; fi
}

# _zandle_files -f|-d CUR [-a]: files (-f) or directories (-d), through bash-completion's helper when it is
# loaded, for the word CUR; -a adds to the replies instead of replacing them.
_zandle_files() {
  local kind=$1 cur=$2 add=$3 IFS=$'\n'
  [[ $add == -a ]] || COMPREPLY=()
  if declare -F _filedir >/dev/null; then
    local -a keep=("${COMPREPLY[@]}")
    if [[ $kind == -d ]]; then _filedir -d; else _filedir; fi
    COMPREPLY=("${keep[@]}" "${COMPREPLY[@]}")
  else
    COMPREPLY+=($(compgen "$kind" -- "$cur"))
  fi
}

complete -o filenames -F _zandle zandle
