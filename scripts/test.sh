#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, then configures, builds and runs every test.
#   scripts/test.sh             regular build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --thread    ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build ccache pkg-config git
  libssl-dev libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libarchive-dev zlib1g-dev libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm run the simulated HSM's ML-DSA and Ed25519ph helper (tests only); a node
# installed otherwise (with its own npm) is used as it is.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages; run: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

build=build
# Optimised without debug information: the tests need no debugger, and it halves link
# and assembly work. No branch counts: the tests check what the code does, not how fast it
# runs (scripts/optimised_build.sh compiles from counts); a folder an earlier run set to
# compile from them is set back.
flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DVELMORA_PROFILE=)
if [[ ${1:-} == --sanitize ]]; then
  build=build-asan
  # Line tables only: the sanitizers' reports need file and line, not variables and
  # types, and full debug information costs about a fifth of the compile time.
  flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVELMORA_SANITIZE=ON -DVELMORA_BENCH=OFF)
elif [[ ${1:-} == --thread ]]; then
  build=build-tsan
  # GCC warns that it cannot see through atomic_thread_fence; Asio's scheduler uses one.
  flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -fsanitize=thread -Wno-tsan"
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
    -DVELMORA_BENCH=OFF)
fi

bash scripts/check_layers.sh

# The helper's packages, at the versions and hashes package-lock.json pins. Without them the
# tests that need the helper fail and say so.
if ! (cd tests/sim/noble && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error); then
  echo "warning: npm ci in tests/sim/noble failed; the ML-DSA and Ed25519ph tests will fail" >&2
fi

# A compile of the sanitized build takes up to 2.1 GiB, of the optimised one 1.5.
source scripts/build_jobs.sh
if [[ $build == build ]]; then build_jobs 1900; else build_jobs 2600; fi
flags+=("-DVELMORA_UNITY_BATCH=$batch")
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp}
run=()
# ThreadSanitizer cannot map its shadow memory beside a randomised high-entropy layout.
[[ $build == build-tsan ]] && run=(setarch "$(uname -m)" -R)
"${run[@]}" ctest --test-dir "$build" --output-on-failure -j "$test_jobs"
