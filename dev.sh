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
  bench [name]   build and run the benchmarks (all, or those whose name contains <name>)
  fuzz [secs]    build the libFuzzer targets with clang in build-fuzz/ and run each one for
                 <secs> seconds (default 60); findings are written to build-fuzz/findings/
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
      [[ -n "$filter" && "$s" != *"$filter"* ]] && continue
      # Soak runs take many minutes: only when asked for by name.
      [[ -z "$filter" && "$s" == *soak* ]] && { echo "== skipping $(basename "$s") (run: ./dev.sh bench soak)"; continue; }
      echo "== $s"
      KELVO_BUILD="$dir" bash "$s"
    done
    ;;
  fuzz)
    ensure_deps
    secs="${1:-60}"
    configure "$ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    cmake --build "$ROOT/build-fuzz" -j "$JOBS"
    mkdir -p "$ROOT/build-fuzz/findings"
    status=0
    shopt -s nullglob
    for f in "$ROOT"/build-fuzz/fuzz/*; do
      [[ -x "$f" && -f "$f" ]] || continue
      name="$(basename "$f")"
      corpus="$ROOT/build-fuzz/corpus/$name"
      mkdir -p "$corpus"
      seeds=()
      [[ -d "$ROOT/fuzz/seeds/$name" ]] && seeds=("$ROOT/fuzz/seeds/$name")
      echo "== $name for ${secs}s"
      if ! "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$ROOT/build-fuzz/findings/$name-" "$corpus" "${seeds[@]}" \
            > "$ROOT/build-fuzz/$name.log" 2>&1; then
        echo "   FINDING: see build-fuzz/$name.log and build-fuzz/findings/"
        status=1
      else
        grep -E '^stat::number_of_executed_units' "$ROOT/build-fuzz/$name.log" || true
      fi
    done
    exit $status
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
