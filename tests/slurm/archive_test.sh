#!/usr/bin/env bash
# Archive runs of the real batsift on the test cluster: `batsift slurm calls`
# with 4 tasks gives the table of a one-machine `batsift calls`, byte for
# byte, and `batsift slurm scan` the files of a one-machine scan; a task
# cancelled before it runs keeps the merge job from running and makes
# `batsift merge` refuse, naming that shard's recordings; the resubmission
# runs that shard alone and completes the table. A folder with a cut FLAC,
# walked with --exclude, at most 2 tasks at once and a node setup, is merged
# by a merge job that completes and names the damaged recording.
#   archive_test.sh PATH/TO/scripts/slurm-cluster PATH/TO/batsift PATH/TO/make_archive
batsift=$(realpath "$2")
make_archive=$(realpath "$3")
. "$(dirname "$0")/cluster.sh" "$1"

# 44 recordings: raw, WAV 16-bit, 24-bit and float, FLAC; 250, 384, 500 kHz
# and a time-expanded 44.1 kHz; some without calls.
archive="$work/archive night 1"
"$make_archive" "$archive" 44
walk=(--block-size 200000)
"$batsift" calls "$archive" --csv "${walk[@]}" >one.csv
[ "$(wc -l <one.csv)" -gt 40 ] || fail "the one-machine table is nearly empty: $(wc -l <one.csv) lines"
mkdir one-files
"$batsift" scan "$archive" -o "$work/one-files" --calls one-scan.csv "${walk[@]}" >/dev/null
[ "$(ls one-files | wc -l)" -gt 20 ] || fail "the one-machine scan wrote few files: $(ls one-files)"

# slurm_run COMMAND OUT [OPTIONS...]: submits the walk in 4 tasks; prints "ARRAY MERGE".
slurm_run() {
  local output
  output=$("$batsift" slurm "$1" "$archive" -o "$2" --tasks 4 "${walk[@]}" "${@:3}") || fail "batsift slurm: $output"
  sed -n 's/.*: array \([0-9]*\) merge \([0-9]*\) (afterok)$/\1 \2/p' <<<"$output" | grep . ||
    fail "no job ids in: $output"
}

echo "== calls on 4 tasks, into a folder whose name sbatch's and bash's readers must both take whole"
out="$work/calls out 'q' \"dq\" \$HOME #1 100%"
read -r array merge < <(slurm_run calls "$out")
wait_jobs "$array" "$merge"
[ "$(job_state "$merge")" = "COMPLETED None" ] || fail "merge job: $(job_state "$merge")"
cmp one.csv "$out/calls.csv" || fail "merged table differs from the one-machine table"
[ "$(ls "$out/logs" | grep -c "batsift-calls-${array}_")" -eq 4 ] || fail "task logs: $(ls "$out/logs")"
ls -A "$out/parts" | grep -q '^\.' && fail "hidden leftovers in the parts: $(ls -A "$out/parts")"

echo "== scan on 4 tasks"
out="$work/scan"
read -r array merge < <(slurm_run scan "$out")
wait_jobs "$array" "$merge"
[ "$(job_state "$merge")" = "COMPLETED None" ] || fail "merge job: $(job_state "$merge")"
# The maps of written blocks (.batsift-map) name the same files, in the order
# their writers added them; of each line: file, size, counter, source size to offsets.
map_lines() { tail -n +2 "$1/.batsift-map" | cut -f 2-4,6-11 | sort; }
diff -r -x .batsift-map one-files "$out/files" || fail "the scan's files differ from a one-machine scan's"
cmp <(map_lines one-files) <(map_lines "$out/files") || fail "the scan's map of written blocks differs from a one-machine scan's"
sed "s|$out/files/|$work/one-files/|" "$out/calls.csv" | cmp - one-scan.csv || fail "merged scan table differs"

echo "== task 2 cancelled before it runs, then resubmitted"
out="$work/cancel"
# Held, so that task 2 is cancelled before any task starts, whatever the timing.
read -r array merge < <(slurm_run calls "$out" --sbatch --hold)
status=0
"$batsift" slurm calls "$archive" -o "$out" --tasks 4 "${walk[@]}" 2>again.txt || status=$?
[ "$status" -eq 2 ] && grep -q "of an earlier submission into $out is still queued" again.txt ||
  fail "a resubmission while the first is queued: status $status, $(cat again.txt)"
scancel "${array}_2"
scontrol release "$array,$merge"
wait_jobs "$array" "$merge"
[ "$(job_state "$merge")" = "CANCELLED DependencyNeverSatisfied" ] || fail "merge job: $(job_state "$merge")"
[ ! -e "$out/calls.csv" ] || fail "a table was merged without shard 2"
status=0
"$batsift" merge "$out"/parts/part-{1,2,3,4}.manifest -o "$out/calls.csv" 2>refusal.txt || status=$?
[ "$status" -eq 1 ] || fail "merge without shard 2 exited $status"
grep -qF "$out/parts/part-2.manifest: No such file or directory" refusal.txt || fail "refusal: $(cat refusal.txt)"
[ ! -e "$out/calls.csv" ] || fail "a refused merge left a table"
# Shard 2's recordings, as a walk of that shard on this machine lists them.
mkdir shard2
"$batsift" calls "$archive" --shard 2/4 "${walk[@]}" --calls shard2/t.csv --manifest shard2/m >/dev/null
shard2=$(sed -n 's/^    {"calls".*"path":"\([^"]*\)".*/\1/p' shard2/m)
[ "$(wc -l <<<"$shard2")" -ge 5 ] || fail "shard 2 of 4 has few recordings: $shard2"
while IFS= read -r rec; do
  grep -qF -- "$rec" refusal.txt || fail "the refusal does not name $rec: $(cat refusal.txt)"
done <<<"$shard2"

read -r array merge < <(slurm_run calls "$out")
grep -qx '#SBATCH --array=2' "$out/jobs/2/array.sh" || fail "resubmission: $(grep array= "$out/jobs/2/array.sh")"
wait_jobs "$array" "$merge"
[ "$("$slurm_cluster" state "$cluster" "$array")" = "${array}_2 COMPLETED None" ] ||
  fail "resubmitted array: $("$slurm_cluster" state "$cluster" "$array")"
[ "$(job_state "$merge")" = "COMPLETED None" ] || fail "merge job: $(job_state "$merge")"
cmp one.csv "$out/calls.csv" || fail "table after resubmission differs"
"$batsift" slurm calls "$archive" -o "$out" --tasks 4 "${walk[@]}" | grep -q "nothing to submit" ||
  fail "a finished run was submitted again"

echo "== a cut FLAC, --exclude, at most 2 tasks at once, a node setup"
damaged="$work/damaged night"
cp -r "$archive" "$damaged"
flac=$(find "$damaged" -name '*.flac' -not -path '*/site-b/*' | sort | head -n 1)
[ -n "$flac" ] || fail "no FLAC recording in the archive"
truncate -s $(($(stat -c %s "$flac") * 8 / 10)) "$flac"
status=0
"$batsift" calls "$damaged" --csv "${walk[@]}" --exclude 'site-b/*' >damaged.csv 2>/dev/null || status=$?
[ "$status" -eq 1 ] || fail "the one-machine walk of the damaged folder exited $status"
printf 'export NODE_SETUP=ran\necho "node setup: $NODE_SETUP"\n' >setup.sh
out="$work/damaged out"
output=$("$batsift" slurm calls "$damaged" -o "$out" --tasks 4 "${walk[@]}" --exclude 'site-b/*' \
  --max-running 2 --node-setup setup.sh) || fail "batsift slurm: $output"
read -r array merge < <(sed -n 's/.*: array \([0-9]*\) merge \([0-9]*\) (afterok)$/\1 \2/p' <<<"$output")
grep -qx '#SBATCH --array=1-4%2' "$out/jobs/1/array.sh" || fail "throttle: $(grep array= "$out/jobs/1/array.sh")"
wait_jobs "$array" "$merge"
[ "$(job_state "$merge")" = "COMPLETED None" ] || fail "merge job with a damaged recording: $(job_state "$merge")"
cmp damaged.csv "$out/calls.csv" || fail "the merged table differs from the one-machine table"
grep -qF "batsift: not read: '${flac#"$damaged/"}'" "$out"/logs/batsift-calls-merge-*.out ||
  fail "the merge log does not name the cut FLAC: $(cat "$out"/logs/batsift-calls-merge-*.out)"
grep -q '^node setup: ran$' "$out/logs/batsift-calls-${array}_1.out" ||
  fail "the node setup did not run: $(cat "$out/logs/batsift-calls-${array}_1.out")"

echo "archive test passed"
