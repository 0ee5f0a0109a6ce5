#!/usr/bin/env bash
# The build made for use and for measuring: the library, ksp_router, the simulated cluster and
# the benchmarks in build-optimised/ (Release), the layers compiled from branch counts
# (scripts/branch_counts.sh) and the library and its benchmarks optimised at the link.
#   scripts/optimised_build.sh    the packages scripts/test.sh installs must be there
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-optimised
source scripts/build_jobs.sh
build_jobs 1900
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DVELMORA_UNITY_BATCH=$batch"
source scripts/branch_counts.sh
fresh_counts "$build" "$jobs"
targets=(velmora_ksp ksp_router velmora_hsm_sim_cluster velmora_dispatcher_bench velmora_e2e_bench
  velmora_session_bench velmora_availability_bench velmora_ksp_bench velmora_spawn_bench)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
