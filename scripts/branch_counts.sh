# Sourced by scripts/optimised_build.sh and scripts/demo.sh.
# The optimised build compiles the library's layers from branch counts of one run of the key
# storage benchmark's main-job and table rows, taken by an instrumented build of the same
# folder and settings (counts name their objects by path). A function changed since the
# counts were taken drops its counts, and a caller that kept its own then fails to build
# under -Werror, so the counts are taken again whenever the layers' sources, the build
# files or the settings differ from those they were taken with.

# fresh_counts BUILD JOBS: BUILD, already configured, gets counts for the tree as it is,
# and is configured to compile from them.
fresh_counts() {
  local build=$1 jobs=$2
  local counts
  counts=$(cd "$build" && pwd)/profile-counts
  local key
  # The layers' own sources, not their tests.
  key=$({
    grep -E '^(CMAKE_BUILD_TYPE|CMAKE_CXX_FLAGS_RELEASE|VELMORA_UNITY|VELMORA_UNITY_BATCH):' "$build/CMakeCache.txt"
    {
      find src -path '*/tests' -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name CMakeLists.txt \) -print0
      find cmake CMakeLists.txt -type f -print0
    } | sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1)
  if [[ ! -f $counts/taken || $(<"$counts/taken") != "$key" ]]; then
    rm -rf "$counts"
    cmake -S . -B "$build" -DVELMORA_PROFILE=generate "-DVELMORA_PROFILE_DIR=$counts" || return 1
    cmake --build "$build" -j "$jobs" --target velmora_ksp_bench || return 1
    if ! "$build/bench/velmora_ksp_bench" --benchmark_filter='BM_MainJob|BM_Table' >"$build/profile-training.log" 2>&1; then
      tail -n 30 "$build/profile-training.log" >&2
      echo "the training run for the branch counts failed" >&2
      return 1
    fi
    printf '%s' "$key" >"$counts/taken"
  elif grep -qx 'VELMORA_PROFILE:STRING=use' "$build/CMakeCache.txt" &&
    grep -qx "VELMORA_PROFILE_DIR:PATH=$counts" "$build/CMakeCache.txt"; then
    return 0  # already configured to compile from these counts
  fi
  cmake -S . -B "$build" -DVELMORA_PROFILE=use "-DVELMORA_PROFILE_DIR=$counts"
}
