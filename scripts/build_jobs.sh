# Sourced by the build scripts. build_jobs MIB sets `jobs`, the compiles run at once, and
# `batch`, the source files per unity batch (VELMORA_UNITY_BATCH overrides it). MIB is what one
# compile of a batch of 8 takes at most: the jobs are as many as the cores, but no more than fit
# in the memory that is free, since a compiler killed for memory fails the build.
build_jobs() {
  local per_job=$1 cpus quota period free limit used
  cpus=$(nproc)
  # A container's CPU quota is not in nproc's count.
  if [[ -r /sys/fs/cgroup/cpu.max ]] && read -r quota period </sys/fs/cgroup/cpu.max &&
    [[ $quota != max ]] && (((quota + period - 1) / period < cpus)); then
    cpus=$(((quota + period - 1) / period))
  fi
  # Batches of many files cost the least compile time in all, small ones spread best over
  # many cores.
  if ((cpus <= 3)); then batch=32; elif ((cpus <= 7)); then batch=16; else batch=8; fi
  batch=${VELMORA_UNITY_BATCH:-$batch}
  free=$(($(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) / 1024))
  if [[ -r /sys/fs/cgroup/memory.max && -r /sys/fs/cgroup/memory.current ]] &&
    read -r limit </sys/fs/cgroup/memory.max && [[ $limit != max ]]; then
    read -r used </sys/fs/cgroup/memory.current
    (((limit - used) / 1048576 < free)) && free=$(((limit - used) / 1048576))
  fi
  # A batch of 32 takes about twice the memory of a batch of 8.
  per_job=$((per_job * (16 + batch) / 24))
  jobs=$((free / per_job))
  ((jobs > cpus)) && jobs=$cpus
  ((jobs < 1)) && jobs=1
  test_jobs=$cpus
}
