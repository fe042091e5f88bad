#!/usr/bin/env bash
# The archive flow on the test cluster, with generated job scripts and the
# stand-in walker: a job array of 4 shards and its merge give the table (and,
# for scan, the files) of a one-machine walk; a cancelled task makes the merge
# job never run and a direct merge refuse, naming the task's recordings; the
# resubmission runs that shard alone and completes the table.
#   archive_test.sh PATH/TO/scripts/slurm-cluster PATH/TO/standin
. "$(dirname "$0")/cluster.sh" "$1"
standin=$2

# 44 recordings of assorted names and sizes, some in folders, one with a blank.
archive="$work/archive night 1"
mkdir -p "$archive/site a" "$archive/site-b/deep"
for i in $(seq 1 44); do
  case $((i % 4)) in
    0) name="site a/rec $i.wav" ;;
    1) name="site-b/rec-$i.flac" ;;
    2) name="site-b/deep/rec-$i.raw" ;;
    3) name="rec,$i.wav" ;;
  esac
  head -c $(((i * 7919) % 50000 + 1)) /dev/urandom >"$archive/$name"
done
: >"$archive/empty.wav"
"$standin" calls "$archive" >one.csv
mkdir one-files
"$standin" scan "$archive" -o one-files --calls one-scan.csv
[ "$(wc -l <one.csv)" -gt 20 ] || fail "the one-machine table is nearly empty"

# Output folders whose names sbatch's and bash's readers must both take whole.
odd="out 'q' \"dq\" \$HOME #1 100%"

# slurm_run COMMAND OUT: writes the scripts of a run with 4 tasks; their folder.
slurm_run() { "$standin" slurm "$1" "$archive" -o "$2" --tasks 4 --batsift "$standin"; }

echo "== calls on 4 tasks"
out="$work/calls $odd"
scripts=$(slurm_run calls "$out")
grep -qx '#SBATCH --array=1-4' "$scripts/array.sh" || fail "array.sh: $(head -3 "$scripts/array.sh")"
read -r _ array _ merge < <(bash "$scripts/submit.sh")
wait_jobs "$array" "$merge"
[ "$(job_state "$merge")" = "COMPLETED None" ] || fail "merge job: $(job_state "$merge")"
cmp one.csv "$out/calls.csv" || fail "merged table differs from the one-machine table"
ls "$out/logs" | grep -q "batsift-calls-${array}_4.out" || fail "no task log in $out/logs: $(ls "$out/logs")"

echo "== scan on 4 tasks"
out="$work/scan $odd"
scripts=$(slurm_run scan "$out")
read -r _ array _ merge < <(bash "$scripts/submit.sh")
wait_jobs "$array" "$merge"
[ "$(job_state "$merge")" = "COMPLETED None" ] || fail "merge job: $(job_state "$merge")"
cmp one-scan.csv "$out/calls.csv" || fail "merged scan table differs"
diff -r one-files "$out/files" || fail "the scan's files differ from a one-machine scan's"

echo "== task 2 cancelled, then resubmitted"
out="$work/cancel $odd"
scripts=$(slurm_run calls "$out")
mkdir -p "$out/parts" "$out/logs"
# As submit.sh does, but held so that task 2 is cancelled before it starts.
array=$(submit --hold "$scripts/array.sh")
merge=$(submit --dependency="afterok:$array" "$scripts/merge.sh")
scancel "${array}_2"
scontrol release "$array"
wait_jobs "$array" "$merge"
[ "$(job_state "$merge")" = "CANCELLED DependencyNeverSatisfied" ] || fail "merge job: $(job_state "$merge")"
[ ! -e "$out/calls.csv" ] || fail "a table was merged without shard 2"
status=0
"$standin" merge "$out"/parts/part-{1,2,3,4}.manifest -o "$out/calls.csv" 2>refusal.txt || status=$?
[ "$status" -eq 1 ] || fail "merge without shard 2 exited $status"
grep -qF "$out/parts/part-2.manifest: No such file or directory" refusal.txt || fail "refusal: $(cat refusal.txt)"
shard2=$("$standin" shard "$archive" 2/4)
[ -n "$shard2" ] || fail "shard 2 of 4 is empty"
while IFS= read -r rec; do
  grep -qF -- "$rec" refusal.txt || fail "the refusal does not name $rec: $(cat refusal.txt)"
done <<<"$shard2"
[ ! -e "$out/calls.csv" ] || fail "a refused merge left a table"

scripts=$(slurm_run calls "$out")
grep -qx '#SBATCH --array=2' "$scripts/array.sh" || fail "resubmission: $(grep array= "$scripts/array.sh")"
read -r _ array _ merge < <(bash "$scripts/submit.sh")
wait_jobs "$array" "$merge"
[ "$("$slurm_cluster" state "$cluster" "$array")" = "${array}_2 COMPLETED None" ] ||
  fail "resubmitted array: $("$slurm_cluster" state "$cluster" "$array")"
[ "$(job_state "$merge")" = "COMPLETED None" ] || fail "merge job: $(job_state "$merge")"
cmp one.csv "$out/calls.csv" || fail "table after resubmission differs"

echo "archive test passed"
