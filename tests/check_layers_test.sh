#!/usr/bin/env bash
# check-layers on small trees: a tree whose includes point down passes; an
# upward include, a folder a library may not use and an unqualified include
# each fail, naming the file, the line and the include.
set -euo pipefail
check=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/base" "$t/detector" "$t/app/run" "$t/app/archive"
printf '#pragma once\n' >"$t/base/A.h"
printf '#include "base/A.h"\n#include <vector>\n#include "hwy/highway.h"\n' >"$t/detector/D.h"
printf '#include "detector/D.h"\n#include "base/A.h"\n' >"$t/app/run/R.h"
"$check" "$t" >/dev/null || { echo "FAIL: a tree of downward includes was refused"; exit 1; }

expect_refused() {  # FILE CONTENT MESSAGE
  printf '%s\n' "$2" >"$t/$1"
  local out status=0
  out=$("$check" "$t" 2>&1) || status=$?
  rm -f "$t/$1"
  if [ "$status" -eq 0 ]; then echo "FAIL: $1 with '$2' passed"; exit 1; fi
  if [[ $out != *"$3"* ]]; then echo "FAIL: $1: expected '$3' in: $out"; exit 1; fi
}
expect_refused base/B.h '#include "run/R.h"' 'base/B.h:1: #include "run/R.h": base/ may not include run/'
expect_refused app/archive/S.cpp '#include "run/R.h"' 'app/archive/S.cpp:1: #include "run/R.h": archive/ may not include run/'
expect_refused detector/E.cpp '  #  include "A.h"' 'detector/E.cpp:1: #include "A.h": not qualified by its folder'
expect_refused app/run/T.cpp '#include "tests/TempDir.h"' 'run/ may not include tests/'
echo "check-layers passes downward includes and refuses the others"
