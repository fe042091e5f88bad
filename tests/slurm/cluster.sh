# Sourced by the cluster tests: starts a single-node cluster in a temporary
# folder, points the Slurm commands at it and stops it on exit.
#   . cluster.sh PATH/TO/scripts/slurm-cluster
# Exits 77 (the tests' SKIP_RETURN_CODE) with the reason when the daemons
# cannot start here. Defines: $cluster (its folder), $work (a scratch folder),
# fail MESSAGE, submit SBATCH-ARGS... (prints the job id), wait_jobs IDS...,
# job_state ID (prints "STATE REASON" of a plain job).
set -euo pipefail
# Absolute: the tests change folder, and stop must still find it on exit.
slurm_cluster=$(realpath "$1")
cluster_root=$(mktemp -d /tmp/batsift-slurm-XXXXXX)
chmod 755 "$cluster_root"
cluster=$cluster_root/cluster
work=$cluster_root/work
mkdir -p "$work"
finish() {
  local status=$?
  "$slurm_cluster" stop "$cluster" || true
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -d "$cluster/log" ]; then
    echo "--- slurmctld log (last lines)"; tail -n 30 "$cluster/log/slurmctld.log" || true
  fi
  rm -rf "$cluster_root"
  exit "$status"
}
trap finish EXIT
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the test cluster's daemons run as root"
  exit 77
fi
start_status=0
"$slurm_cluster" start "$cluster" 2>"$cluster_root/start.err" || start_status=$?
if [ "$start_status" -eq 3 ]; then
  echo "SKIP: $(cat "$cluster_root/start.err")"
  exit 77
elif [ "$start_status" -ne 0 ]; then
  cat "$cluster_root/start.err" >&2
  exit 1
fi
eval "$("$slurm_cluster" env "$cluster")"
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
submit() { sbatch --parsable "$@" | cut -d';' -f1; }
wait_jobs() { "$slurm_cluster" wait "$cluster" "$@" --timeout 300; }
job_state() { "$slurm_cluster" state "$cluster" "$1" | awk '{ print $2, $3 }'; }
