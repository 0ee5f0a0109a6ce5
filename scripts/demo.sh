#!/usr/bin/env bash
# The main job: keys on a cluster of HSMs through the key storage stand-in (ksp_router),
# with every result checked by openssl.
#   scripts/demo.sh                          starts a simulated cluster of two HSMs on loopback
#   scripts/demo.sh --against-config FILE    uses the real cluster FILE names; credentials as
#                                            the provider finds them (VELMORA_PIN or CREDENTIALS_DIRECTORY)
# Builds what is missing in build/ (Release), then: creates an ECDSA P-256 and an RSA-2048
# key, signs the SHA-256 of a message with each and verifies (an altered signature must
# fail), exports both public keys and has openssl verify both signatures, decrypts an
# RSA-OAEP (SHA-256) ciphertext made by openssl, deletes both keys and stops the cluster.
# Prints each step; exits non-zero on any failure.
set -euo pipefail

usage() { sed -n '2,6s/^# \{0,1\}//p' "$0"; }
step() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$*"; }
fail() {
  printf 'FAILED: %s\n' "$*" >&2
  exit 1
}

against=
while (($#)); do
  case $1 in
    --against-config) against=${2:-}; [[ -n $against ]] || { usage >&2; exit 2; }; shift 2 ;;
    --against-config=*) against=${1#*=}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

# A configuration path is the caller's, relative to where the job was started.
if [[ -n $against ]]; then
  [[ -f $against ]] || fail "no configuration file $against"
  against=$(realpath "$against")
  if [[ -z ${VELMORA_PIN:-}${kelvault_password:-}${CREDENTIALS_DIRECTORY:-} ]]; then
    fail "no credentials: set VELMORA_PIN=<user>:<password>, or CREDENTIALS_DIRECTORY to a folder holding velmora_client"
  fi
fi
cd "$(dirname "$0")/.."
build=$PWD/build

for tool in cmake openssl od timeout; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/test.sh installs what the project needs)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-demo.XXXXXX")
cluster_pid=
ready_fd=
router_bin=
live_keys=()

cleanup() {
  local rc=$?
  set +e
  # A failed run against a real cluster leaves no demo keys behind.
  if ((${#live_keys[@]})) && [[ -n $router_bin ]]; then
    for name in "${live_keys[@]}"; do
      timeout 120 "$router_bin" delete --name "$name" >/dev/null 2>>"$work/router.log"
    done
  fi
  if [[ -n $cluster_pid ]]; then
    kill -TERM "$cluster_pid" 2>/dev/null
    wait "$cluster_pid" 2>/dev/null
  fi
  [[ -n $ready_fd ]] && exec {ready_fd}<&-
  if ((rc == 0)); then
    rm -rf "$work"
  else
    for log in router.log cluster.log; do
      [[ -s $work/$log ]] && { printf -- '--- last lines of %s\n' "$log" >&2; tail -n 20 "$work/$log" >&2; }
    done
    printf 'Files of the failed run kept in %s\n' "$work" >&2
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- build ----------------------------------------------------------------------------------
targets=(velmora_ksp ksp_router)
[[ -n $against ]] || targets+=(velmora_hsm_sim_cluster)
step "Build ${targets[*]} (Release, $build)"
source scripts/build_jobs.sh
build_jobs 1900
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    "-DVELMORA_UNITY_BATCH=$batch" >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log" >&2; fail "configuring the build"; }
elif grep -q '^VELMORA_PROFILE:STRING=use$' "$build/CMakeCache.txt"; then
  # A build folder set to compile from branch counts keeps them fresh: stale ones can fail the build.
  source scripts/branch_counts.sh
  fresh_counts "$build" "$jobs" >>"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log" >&2; fail "taking the branch counts"; }
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >>"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log" >&2; fail "building ${targets[*]}"; }
find_built() {
  local found
  found=$(find "$build" -type f -name "$1" -perm -u+x -print -quit)
  [[ -n $found ]] || fail "$1 is not in $build after the build"
  printf '%s\n' "$found"
}
router_bin=$(find_built ksp_router)
say "ksp_router: $router_bin"

# ---- cluster ----------------------------------------------------------------------------------
if [[ -z $against ]]; then
  sim_bin=$(find_built velmora_hsm_sim_cluster)
  step "Start a simulated cluster of two HSMs on loopback"
  mkfifo "$work/ready"
  "$sim_bin" --nodes 2 --out "$work/cluster" >"$work/ready" 2>"$work/cluster.log" &
  cluster_pid=$!
  exec {ready_fd}<"$work/ready"
  # Its one line on stdout says the nodes listen; end of output means it failed to start.
  line=
  read -r -t 120 line <&"$ready_fd" || true
  [[ $line == "ready "* ]] || fail "the simulated cluster did not start"
  config=${line#ready }
  sed 's/^/   /' "$work/cluster.log"
  # Only the cluster's own throw-away credential may log in.
  unset VELMORA_PIN kelvault_password
  export CREDENTIALS_DIRECTORY=$work/cluster/credentials
  export VELMORA_PROFILE_DIR=$work/profile
else
  step "Use the cluster of $against"
  config=$against
  export VELMORA_PROFILE_DIR=${VELMORA_PROFILE_DIR:-$work/profile}
fi
mkdir -p "$VELMORA_PROFILE_DIR"
export VELMORA_CONFIG_FILENAME=$config
say "configuration: $config"

# ---- steps ------------------------------------------------------------------------------------
# Runs one stand-in command: its stdout (its one-line answer) in router_out, its stderr in
# router_err (and router.log), its exit status in router_rc.
router_out=
router_err=
router_rc=0
run_router() {
  router_rc=0
  router_out=$(timeout --kill-after=10 300 "$router_bin" "$@" 2>"$work/last.err") || router_rc=$?
  router_err=$(<"$work/last.err")
  cat "$work/last.err" >>"$work/router.log"
}
# The status line of a refused command ("<call> failed: 0x... NTE_..."), else its last line.
refusal() {
  grep -m1 -E 'failed: 0x[0-9A-Fa-f]{8}' <<<"$router_out"$'\n'"$router_err" || tail -n 1 <<<"$router_out$router_err"
}
# The same, for a command that must succeed.
router() {
  run_router "$@"
  ((router_rc == 0)) || fail "ksp_router $* exited with $router_rc: $router_out $router_err"
  [[ -n $router_out ]] || fail "ksp_router $1 printed nothing"
  say "ksp_router $1: $router_out"
}
size_of() { stat -c %s "$1"; }
expect_size() {
  local got
  got=$(size_of "$1")
  ((got == $2)) || fail "$1 holds $got bytes, expected $2"
}
# A copy of the signature $1 in $2 with one bit of its last byte flipped.
altered() {
  local size last
  size=$(size_of "$1")
  head -c $((size - 1)) "$1" >"$2"
  last=$(tail -c 1 "$1" | od -An -tu1 | tr -d ' \n')
  # shellcheck disable=SC2059
  printf "\\$(printf '%03o' $((last ^ 1)))" >>"$2"
}
# The DER form openssl reads of an ECDSA signature given as r then s, each half the length.
ecdsa_der() {
  local hex half
  hex=$(od -An -v -tx1 "$1" | tr -d ' \n')
  half=$((${#hex} / 2))
  printf 'asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' "${hex:0:half}" "${hex:half}" >"$2.cnf"
  openssl asn1parse -genconf "$2.cnf" -out "$2" -noout >/dev/null || fail "cannot encode $1 as DER"
}

suffix=$(date -u +%Y%m%d%H%M%S)-$$
ec_key=velmora-demo-ecdsa-$suffix
rsa_key=velmora-demo-rsa-$suffix
message=$work/message.txt
printf 'The main job of velmora_ksp, run at %s\n' "$(date -u)" >"$message"
hash=$(openssl dgst -sha256 -r "$message" | cut -d' ' -f1)

step "Create an ECDSA P-256 key ($ec_key) and an RSA-2048 key ($rsa_key)"
live_keys+=("$ec_key")
router create --alg ECDSA_P256 --name "$ec_key"
live_keys+=("$rsa_key")
router create --alg RSA --length 2048 --name "$rsa_key"

step "Sign the SHA-256 of the message ($hash)"
router sign --name "$ec_key" --hash "$hash" --padding none --out "$work/ecdsa.sig"
expect_size "$work/ecdsa.sig" 64
router sign --name "$rsa_key" --hash "$hash" --padding pkcs1 --digest SHA256 --out "$work/rsa.sig"
expect_size "$work/rsa.sig" 256

step "Verify both signatures, and see altered ones refused"
ec_verify=(--name "$ec_key" --hash "$hash" --padding none)
rsa_verify=(--name "$rsa_key" --hash "$hash" --padding pkcs1 --digest SHA256)
router verify "${ec_verify[@]}" --signature "$work/ecdsa.sig"
router verify "${rsa_verify[@]}" --signature "$work/rsa.sig"
altered "$work/ecdsa.sig" "$work/ecdsa-altered.sig"
altered "$work/rsa.sig" "$work/rsa-altered.sig"
for kind in ecdsa rsa; do
  if [[ $kind == ecdsa ]]; then
    run_router verify "${ec_verify[@]}" --signature "$work/ecdsa-altered.sig"
  else
    run_router verify "${rsa_verify[@]}" --signature "$work/rsa-altered.sig"
  fi
  ((router_rc == 1)) || fail "verify of an altered $kind signature exited with $router_rc (1 expected): $router_out $router_err"
  say "ksp_router verify (altered $kind signature): exit 1, $(refusal)"
done

step "Export the public keys"
router export --name "$ec_key" --pem "$work/ecdsa.pub.pem"
openssl pkey -pubin -in "$work/ecdsa.pub.pem" -noout -text 2>&1 | grep -q 'prime256v1\|P-256' ||
  fail "the exported ECDSA key is not a P-256 public key"
router export --name "$rsa_key" --pem "$work/rsa.pub.pem"
openssl pkey -pubin -in "$work/rsa.pub.pem" -noout -text 2>&1 | grep -q '(2048 bit)' ||
  fail "the exported RSA key is not a 2048-bit public key"
say "openssl reads both: P-256 and RSA 2048-bit public keys"

step "openssl verifies both signatures over the message"
ecdsa_der "$work/ecdsa.sig" "$work/ecdsa.der"
for pair in "ecdsa.pub.pem ecdsa.der" "rsa.pub.pem rsa.sig"; do
  read -r pem sig <<<"$pair"
  out=$(openssl dgst -sha256 -verify "$work/$pem" -signature "$work/$sig" "$message" 2>&1) ||
    fail "openssl refused the signature $sig: $out"
  say "openssl dgst -sha256 -verify $pem: $out"
done

step "Decrypt an RSA-OAEP (SHA-256) ciphertext made by openssl"
openssl rand -hex 24 >"$work/secret.txt"
openssl pkeyutl -encrypt -pubin -inkey "$work/rsa.pub.pem" -in "$work/secret.txt" -out "$work/secret.enc" \
  -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 ||
  fail "openssl could not encrypt to the exported RSA key"
router decrypt --name "$rsa_key" --padding oaep --digest SHA256 --in "$work/secret.enc" --out "$work/secret.dec"
cmp -s "$work/secret.txt" "$work/secret.dec" || fail "the decrypted text differs from what openssl encrypted"
say "the decrypted text is what openssl encrypted"

step "Delete both keys"
for name in "$ec_key" "$rsa_key"; do
  router delete --name "$name"
  remaining=()
  for key in "${live_keys[@]}"; do [[ $key == "$name" ]] || remaining+=("$key"); done
  live_keys=("${remaining[@]}")
  run_router open --name "$name"
  ((router_rc != 0)) || fail "ksp_router open still finds $name after its deletion"
  grep -qiE '80090016|NTE_BAD_KEYSET' <<<"$router_out $router_err" ||
    fail "ksp_router open of the deleted $name did not answer NTE_BAD_KEYSET: $router_out $router_err"
  say "ksp_router open $name: refused, $(refusal)"
done

if [[ -n $cluster_pid ]]; then
  step "Stop the simulated cluster"
  kill -TERM "$cluster_pid"
  cluster_rc=0
  wait "$cluster_pid" || cluster_rc=$?
  cluster_pid=
  ((cluster_rc == 0)) || fail "the simulated cluster exited with $cluster_rc"
  say "stopped"
fi

printf '\nThe main job passed.\n'
