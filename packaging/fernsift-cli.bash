# bash completion for fernsift-cli: subcommands, pull's and match's options and their values, invoke's
# commands (asked of the program itself).

_fernsift_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W 'pull match verify resume undo invoke --help --version' -- "$cur")
    return
  fi
  case ${COMP_WORDS[1]} in
    pull | match)
      case $prev in
        --picks | --raw-picks | --from | --to)
          compopt -o filenames 2>/dev/null
          mapfile -t COMPREPLY < <(compgen -d -- "$cur")
          return
          ;;
        --list)
          compopt -o filenames 2>/dev/null
          mapfile -t COMPREPLY < <(compgen -f -- "$cur")
          return
          ;;
        --conflict)
          mapfile -t COMPREPLY < <(compgen -W 'skip overwrite rename identical' -- "$cur")
          return
          ;;
        --parallel)
          mapfile -t COMPREPLY < <(compgen -W 'auto 1 2 3 4 5 6 7 8' -- "$cur")
          return
          ;;
      esac
      if [[ ${COMP_WORDS[1]} == match ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--picks --raw-picks --list --from --subfolders --json
          --help' -- "$cur")
        return
      fi
      mapfile -t COMPREPLY < <(compgen -W '--picks --raw-picks --list --from --subfolders --to
        --move --strict --conflict --sidecars --manifest --no-manifest --delete-moved --parallel --dry-run --json --help' -- "$cur")
      ;;
    verify)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      ;;
    resume)
      mapfile -t COMPREPLY < <(compgen -W '--discard --help' -- "$cur")
      ;;
    invoke)
      if ((COMP_CWORD == 2)); then
        local commands
        commands=$("${COMP_WORDS[0]}" --help 2>/dev/null | sed -n '/^invoke.s commands:$/,$p' | tail -n +2)
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      fi
      ;;
  esac
}
complete -F _fernsift_cli fernsift-cli
