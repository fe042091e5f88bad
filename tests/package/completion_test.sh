#!/usr/bin/env bash
# The installed bash completion of batsift completes what the program takes:
# each row is a command line typed up to the cursor and the words offered.
#   completion_test.sh COMPLETION_FILE
set -uo pipefail
completion=$1
bash_completion=/usr/share/bash-completion/bash_completion
if [ ! -r "$bash_completion" ]; then
  echo "SKIP: $bash_completion missing (package bash-completion)"
  exit 77
fi
# shellcheck disable=SC1090
. "$bash_completion"
. "$completion"
compopt() { :; }  # outside a real completion there are no options to set

here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
cd "$here"
mkdir night-0612 out
touch night-0612.wav part-1.manifest table.csv

# The words offered for LINE (completed at its end), sorted, on one line.
offered() {
  local line=$1
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _batsift
  printf '%s\n' "${COMPREPLY[@]}" | sed 's|/$||' | sort | tr '\n' ' ' | sed 's/ $//'
}

failed=0
check() {
  local got
  got=$(offered "$1")
  if [ "$got" != "$2" ]; then
    echo "FAIL: '$1': offered '$got', expected '$2'"
    failed=1
  fi
}

check 'batsift s' 'scan settings slurm sonagram'
check 'batsift n' 'night-0612 night-0612.wav'
check 'batsift --v' '--version'
check 'batsift scan --fo' '--force --format'
check 'batsift scan night-0612 --format ' 'raw wav'
check 'batsift scan --format=w' 'wav'
check 'batsift scan night-0612 -o ' 'night-0612 out'
check 'batsift calls --set zf' 'zfthreshold='
check 'batsift calls --calls t' 'table.csv'
check 'batsift calls --block-size ' ''
check 'batsift calls --block-size 462848 n' 'night-0612 night-0612.wav'
check 'batsift merge p' 'part-1.manifest'
check 'batsift merge part-1.manifest -o t' 'table.csv'
check 'batsift slurm ' 'calls scan'
check 'batsift slurm calls ' 'night-0612 out'
check 'batsift slurm scan night-0612 --tasks 4 --batsift ' 'night-0612 night-0612.wav out part-1.manifest table.csv'
check 'batsift settings ' 'reset set'
check 'batsift settings set use' 'useHyst'
check 'batsift sonagram --b' '--block --block-size'

if [ "$failed" = 0 ]; then echo "all completions as expected"; fi
exit "$failed"
