#!/usr/bin/env bash
# opt_flags_test.sh COMPILE_COMMANDS SOURCE_DIR DETECTOR_FLAGS SPECTROGRAM_FLAGS
# The cores' optimisation level is the one their cache variable asks for, and
# the build's own where it asks for none: a sanitizer build's -O1 reaches the
# detector and the sonagram too (the sonagram once forced -O3 over it).
set -euo pipefail
db=$1 src=$2 detector=$3 spectrogram=$4

lastO() { grep -oE '(^| )-O[0-9sgz]*( |$)' <<<"$1" | tr -d ' ' | tail -n 1 || true; }

# Each compile command on one line with its file, as "FILE<TAB>COMMAND".
pairs=$(awk -F'"' '/"command":/ {cmd = $4} /"file":/ {print $4 "\t" cmd}' "$db")
plain=$(lastO "$(grep -P "^$src/app/run/[^\t]*\.cpp\t" <<<"$pairs" | head -n 1 | cut -f2)")
problems=0
for lib in detector spectrogram; do
  flags=$([ "$lib" = detector ] && echo "$detector" || echo "$spectrogram")
  want=$(lastO " $flags ")
  [ -n "$want" ] || want=$plain
  while IFS=$'\t' read -r file cmd; do
    got=$(lastO "$cmd")
    if [ "$got" != "$want" ]; then
      echo "${file#"$src"/} is built with '${got:-no -O}', not '${want:-no -O}'" >&2
      problems=$((problems + 1))
    fi
  done < <(grep -P "^$src/$lib/[^\t]*\t" <<<"$pairs")
done
[ "$problems" -eq 0 ] && echo "the cores are built at the level their builds ask for (${plain:-no -O} elsewhere)"
exit $((problems > 0))
