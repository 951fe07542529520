#!/usr/bin/env bash
# Kelvo Out developer entry point: set-up, build, run, test, benchmarks and fuzzing.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$ROOT"

usage() {
  cat <<'USAGE'
usage: ./dev.sh <command> [options]

  run            build, then start a relay in console mode with its data under build/relay-data
                 and a headless client registered with it
  test [--asan]  build and run every test (ctest); --asan uses an AddressSanitizer and
                 UndefinedBehaviorSanitizer build in build-asan/
  test --tsan    build the relay and client-link tests with ThreadSanitizer in build-tsan/ and
                 run only those
                 extra arguments after the command are passed to ctest (e.g. -L unit, -R Crypto)
  build [--asan] configure and build only
  bench [name]   build and run the benchmarks (all, or those whose name contains <name>);
                 bench soak [minutes] runs the relay soak (10 minutes unless given)
  fuzz [secs] [target...]
                 build the libFuzzer targets with clang in build-fuzz/ and run each one (or
                 those named) for <secs> seconds (default 60), two at a time; findings (crashes,
                 sanitizer reports, undefined behaviour) go to build-fuzz/findings/ and make the
                 command fail; figures per target in build-fuzz/summary.txt
  deps           install the missing Debian packages (as root) or print the install line
USAGE
}

JOBS="${KELVO_JOBS:-$(nproc)}"

# ---------------------------------------------------------------- packages
missing_packages() {
  local wanted=() pkg
  for f in "$ROOT"/deps/packages-*.txt; do
    while read -r pkg _; do
      [[ -z "$pkg" || "$pkg" == \#* ]] && continue
      wanted+=("$pkg")
    done < "$f"
  done
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      echo "$pkg"
    fi
  done
}

ensure_deps() {
  local missing
  missing="$(missing_packages | sort -u | tr '\n' ' ')"
  [[ -z "${missing// }" ]] && return 0
  if [[ "$(id -u)" == 0 ]]; then
    echo "dev.sh: installing missing packages: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing
  else
    echo "dev.sh: missing Debian packages. Install them with:"
    echo "  sudo apt-get install -y $missing"
    exit 1
  fi
}

# ---------------------------------------------------------------- build
configure() { # <dir> <extra cmake args...>
  local dir="$1"; shift
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
  else
    cmake -S "$ROOT" -B "$dir" "$@" > /dev/null
  fi
}

build_dir() { # <asan:0|1> -> prints the build folder after building it
  local asan="$1"
  if [[ "$asan" == 1 ]]; then
    configure "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >&2
    cmake --build "$ROOT/build-asan" -j "$JOBS" >&2
    echo "$ROOT/build-asan"
  else
    configure "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
    cmake --build "$ROOT/build" -j "$JOBS" >&2
    echo "$ROOT/build"
  fi
}

# ---------------------------------------------------------------- fuzzing
# Longer inputs for the targets that play whole sequences of packets.
fuzz_max_len() {
  case "$1" in
    kelvo_client_fuzz) echo 16384 ;;
    relay_core_fuzz) echo 8192 ;;
    VideoStreamFuzz|frames_Chunk_fuzz) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

# One target for <secs> seconds, then one line of figures (runs, edges covered, features,
# corpus files) on stdout and in build-fuzz/summary.txt. Returns non-zero on a
# finding (crash, sanitizer report, undefined behaviour, leak, time-out or out of memory).
fuzz_one() { # <binary> <secs>
  local f="$1" secs="$2" name out corpus seeds=()
  name="$(basename "$f")"
  out="$ROOT/build-fuzz"
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  [[ -d "$ROOT/fuzz/seeds/$name" ]] && seeds=("$ROOT/fuzz/seeds/$name")
  local before after rc=0
  # Slow inputs (slow-unit-*) are kept for a look but are no finding: a real hang trips -timeout.
  before="$(find "$out/findings" -maxdepth 1 -name "$name-*" ! -name "$name-slow-unit-*" | wc -l)"
  # shellcheck disable=SC2086
  "$f" -max_total_time="$secs" -max_len="$(fuzz_max_len "$name")" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$name-" ${KELVO_FUZZ_ARGS:-} \
    "$corpus" "${seeds[@]}" > "$out/logs/$name.log" 2>&1 || rc=$?
  after="$(find "$out/findings" -maxdepth 1 -name "$name-*" ! -name "$name-slow-unit-*" | wc -l)"
  local runs cov ft
  runs="$(grep -oP '^stat::number_of_executed_units:\s*\K[0-9]+' "$out/logs/$name.log" | tail -1 || true)"
  cov="$(grep -oP ' cov: \K[0-9]+' "$out/logs/$name.log" | tail -1 || true)"
  ft="$(grep -oP ' ft: \K[0-9]+' "$out/logs/$name.log" | tail -1 || true)"
  if [[ $rc -ne 0 || "$after" -gt "$before" ]]; then
    printf '%-28s FINDING (exit %s): see build-fuzz/logs/%s.log and build-fuzz/findings/%s-*\n' \
      "$name" "$rc" "$name" "$name" | tee -a "$out/summary.txt"
    return 1
  fi
  printf '%-28s runs %-10s cov %-6s ft %-6s corpus %-6s slowest %ss\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" \
    "$(find "$corpus" -type f | wc -l)" \
    "$(grep -oP '^stat::slowest_unit_time_sec:\s*\K[0-9]+' "$out/logs/$name.log" | tail -1 || echo '?')" |
    tee -a "$out/summary.txt"
}

# ./dev.sh fuzz [secs] [target...]: builds the targets with clang in build-fuzz/ and runs each
# for <secs> seconds, two at a time. Undefined behaviour stops a target like a crash does.
run_fuzz() {
  local secs="${1:-60}"
  [[ $# -gt 0 ]] && shift
  configure "$ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build "$ROOT/build-fuzz" --target kelvo_fuzz_all -j "$JOBS"
  mkdir -p "$ROOT/build-fuzz/findings" "$ROOT/build-fuzz/logs"
  : > "$ROOT/build-fuzz/summary.txt"
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
  local targets=() f name
  shopt -s nullglob
  for f in "$ROOT"/build-fuzz/fuzz/*; do
    [[ -x "$f" && -f "$f" ]] || continue
    name="$(basename "$f")"
    if [[ $# -gt 0 ]]; then
      local want=0 w
      for w in "$@"; do [[ "$name" == "$w" ]] && want=1; done
      [[ $want == 1 ]] || continue
    fi
    targets+=("$f")
  done
  echo "== ${#targets[@]} targets, ${secs}s each, two at a time; logs in build-fuzz/logs/"
  local status=0 running=0
  for f in "${targets[@]}"; do
    if (( running >= 2 )); then
      wait -n || status=1
      running=$((running - 1))
    fi
    fuzz_one "$f" "$secs" &
    running=$((running + 1))
  done
  while (( running > 0 )); do
    wait -n || status=1
    running=$((running - 1))
  done
  if [[ $status -ne 0 ]]; then
    echo "== findings: reproduce one with build-fuzz/fuzz/<target> build-fuzz/findings/<file>"
  else
    echo "== no findings"
  fi
  return $status
}

# The threaded tests that run under ThreadSanitizer, and what they need built.
TSAN_TARGETS=(KelvoRelay relay_core_test relay_process_test relay_tcp_test relay_flood_test relay_dashboard_test
              KelvoNetSimTest KelvoNetDriverTest)
TSAN_TESTS='^(relay_core_test|relay_process_test|relay_tcp_test|relay_flood_test|relay_dashboard_test|KelvoNetSimTest|KelvoNetDriverTest)$'

tsan_build() {
  configure "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TSAN=ON >&2
  cmake --build "$ROOT/build-tsan" -j "$JOBS" --target "${TSAN_TARGETS[@]}" >&2
  echo "$ROOT/build-tsan"
}

cmd="${1:-}"
[[ $# -gt 0 ]] && shift

case "$cmd" in
  deps)
    ensure_deps
    ;;
  build)
    ensure_deps
    asan=0; [[ "${1:-}" == "--asan" ]] && asan=1
    build_dir "$asan" > /dev/null
    ;;
  test)
    ensure_deps
    asan=0
    if [[ "${1:-}" == "--tsan" ]]; then
      shift
      dir="$(tsan_build)"
      # A race ends the process that found it (exit code 66); the relay tests report that.
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
      cd "$dir"
      ctest --output-on-failure -j "$JOBS" --timeout 600 -R "$TSAN_TESTS" "$@"
      exit
    fi
    if [[ "${1:-}" == "--asan" ]]; then asan=1; shift; fi
    dir="$(build_dir "$asan")"
    if [[ "$asan" == 1 ]]; then
      export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
      export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
    fi
    cd "$dir"
    ctest --output-on-failure -j "$JOBS" --timeout 600 "$@"
    ;;
  run)
    ensure_deps
    dir="$(build_dir 0)"
    if [[ ! -x "$dir/bin/KelvoRelay" ]]; then
      echo "dev.sh: the relay (KelvoRelay) is not built yet; nothing to run."
      exit 0
    fi
    export KELVO_RELAY_DATA="${KELVO_RELAY_DATA:-$dir/relay-data}"
    mkdir -p -m 700 "$KELVO_RELAY_DATA"
    port="${KELVO_RELAY_PORT:-47800}"
    if [[ -x "$dir/bin/kelvo-cli" ]]; then
      # A headless client registers with the relay and prints its events to a log.
      ( sleep 2; exec "$dir/bin/kelvo-cli" --relay "127.0.0.1:$port" ) \
        > "$dir/kelvo-cli.log" 2>&1 &
      cli=$!
      trap 'kill $cli 2>/dev/null || true' EXIT
      echo "dev.sh: a headless client logs its events to $dir/kelvo-cli.log"
    fi
    "$dir/bin/KelvoRelay" console "$port"
    ;;
  bench)
    ensure_deps
    dir="$(build_dir 0)"
    filter="${1:-}"
    shopt -s nullglob
    for b in "$dir"/bench/*; do
      [[ -x "$b" && -f "$b" ]] || continue
      [[ -n "$filter" && "$(basename "$b")" != *"$filter"* ]] && continue
      echo "== $(basename "$b")"
      "$b"
    done
    for s in "$ROOT"/bench/*/*.sh; do
      # Matched on the path inside bench/, so a checkout's own folder name never selects a script.
      rel="${s#"$ROOT"/bench/}"
      [[ -n "$filter" && "$rel" != *"$filter"* ]] && continue
      # Soak runs take many minutes: only when the filter names them (./dev.sh bench soak).
      [[ "$rel" == *soak* && "$filter" != *soak* ]] && { echo "== skipping $(basename "$s") (run: ./dev.sh bench soak)"; continue; }
      echo "== $s"
      # ./dev.sh bench soak [minutes]: the soak's duration (default 10).
      KELVO_BUILD="$dir" KELVO_SOAK_MINUTES="${2:-${KELVO_SOAK_MINUTES:-10}}" bash "$s"
    done
    ;;
  fuzz)
    ensure_deps
    run_fuzz "$@"
    ;;
  ""|-h|--help|help)
    usage
    ;;
  *)
    echo "dev.sh: unknown command '$cmd'" >&2
    usage >&2
    exit 2
    ;;
esac
