#!/usr/bin/env bash
# The test cluster runs what the archive runs rely on: a job array, a job that
# waits for the whole array with afterok, and a cancelled task that keeps the
# dependent job from ever running.
#   cluster_test.sh PATH/TO/scripts/slurm-cluster
. "$(dirname "$0")/cluster.sh" "$1"

# Each task writes its file; the dependent job lists what it found when it ran.
task_cmd='sleep 1; echo "$SLURM_ARRAY_TASK_ID" > "task-$SLURM_ARRAY_TASK_ID.txt"'
after_cmd='ls task-*.txt > after.txt'

echo "== array of 4 and a job after it"
mkdir ok && cd ok
array=$(submit --array=1-4 --output=/dev/null --wrap "$task_cmd")
after=$(submit --dependency="afterok:$array" --kill-on-invalid-dep=yes --output=/dev/null --wrap "$after_cmd")
wait_jobs "$array" "$after"
[ "$(job_state "$after")" = "COMPLETED None" ] || fail "dependent job: $(job_state "$after")"
for k in 1 2 3 4; do [ "$(cat "task-$k.txt")" = "$k" ] || fail "task $k wrote no file"; done
# The dependent job started only once every task had written its file.
[ "$(cat after.txt)" = "$(printf 'task-%s.txt\n' 1 2 3 4)" ] || fail "dependent job saw: $(cat after.txt)"
cd ..

echo "== task 2 cancelled: the job after the array never runs"
mkdir cancelled && cd cancelled
# Held, so task 2 is cancelled before any task starts, whatever the timing.
array=$(submit --hold --array=1-4 --output=/dev/null --wrap "$task_cmd")
after=$(submit --dependency="afterok:$array" --kill-on-invalid-dep=yes --output=/dev/null --wrap "$after_cmd")
scancel "${array}_2"
scontrol release "$array"
wait_jobs "$array" "$after"
[ "$(job_state "$after")" = "CANCELLED DependencyNeverSatisfied" ] || fail "dependent job: $(job_state "$after")"
[ ! -e after.txt ] || fail "the dependent job ran"
[ ! -e task-2.txt ] || fail "the cancelled task ran"
for k in 1 3 4; do [ -e "task-$k.txt" ] || fail "task $k wrote no file"; done
states=$("$slurm_cluster" state "$cluster" "$array" | sort)
[ "$states" = "$(printf '%s COMPLETED None\n' "${array}_1" "${array}_3" "${array}_4")" ] || fail "array: $states"

echo "cluster test passed"
