#!/usr/bin/env bash
# File transfer benchmark on loopback: a file sent by the session tools of kelvo-cli --session
# helper to kelvo-cli --session helped (sharing a small Xvfb display) over the real peer link and
# relay, against the same link's own throughput of session data (kelvo-cli --send-bytes, as in
# the peer-link benchmark) in the same run. Prints both in Mbit/s (median of the runs) and the
# ratio of file goodput to link throughput; checks that every copy arrived with the same SHA-256.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${KELVO_BUILD:-$ROOT/build}"
BIN="$BUILD/bin"
RUNS="${KELVO_BENCH_RUNS:-3}"
FILE_MB="${KELVO_BENCH_FILE_MB:-16}"
BYTES="${KELVO_BENCH_BYTES:-20000000}"
for f in KelvoRelay kelvo-cli; do
  [[ -x "$BIN/$f" ]] || { echo "file_transfer_bench: $BIN/$f is not built; skipped"; exit 0; }
done
command -v Xvfb >/dev/null || { echo "file_transfer_bench: Xvfb is missing; skipped"; exit 0; }

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n "${KELVO_BENCH_KEEP:-}" ]] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

free_display() { local n=160; while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done; echo ":$n"; }
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print "-"; else print a[int((NR+1)/2)]}'; }
wait_line() {  # file pattern seconds -> the first matching line, or nothing
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

DISPLAY_NAME="$(free_display)"
Xvfb "$DISPLAY_NAME" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
PORT="$(free_port)"
mkdir -p "$WORK/relay"
printf '[Relay]\r\nPort=%s\r\nTcpPort=0\r\n' "$PORT" > "$WORK/relay/KelvoRelay.ini"
KELVO_RELAY_DATA="$WORK/relay" script -qc "$BIN/KelvoRelay console $PORT" /dev/null </dev/null >"$WORK/relay.out" 2>&1 &
PIDS+=($!)
sleep 1
RELAY=(--relay "127.0.0.1:$PORT" --tcp-ports 0)
# The clients' settings and session history stay in the work folder.
export XDG_CONFIG_HOME="$WORK/config"

head -c "$((FILE_MB * 1048576))" /dev/urandom > "$WORK/payload.bin"
SUM="$(sha256sum "$WORK/payload.bin" | cut -d' ' -f1)"

link_run() {  # -> Mbit/s of session data over the peer link
  local n="$1" out="$WORK/asked-$1.out"
  "$BIN/kelvo-cli" "${RELAY[@]}" >"$out" 2>&1 &
  local asked=$!
  PIDS+=($asked)
  local id
  id="$(wait_line "$out" '^ID ' 10 | cut -d' ' -f2)"
  timeout 60 "$BIN/kelvo-cli" "${RELAY[@]}" --connect "$id" --send-bytes "$BYTES" >"$WORK/asker-$n.out" 2>&1 || true
  kill "$asked" 2>/dev/null || true
  awk '/^THROUGHPUT /{print $2; exit}' "$WORK/asker-$n.out"
}

file_run() {  # -> Mbit/s of file data, from the first file message to the end on the receiver
  local n="$1" out="$WORK/helped-$1.out" dl="$WORK/dl-$1"
  DISPLAY="$DISPLAY_NAME" "$BIN/kelvo-cli" --session helped "${RELAY[@]}" --consent control \
    --download-dir "$dl" >"$out" 2>&1 &
  local helped=$!
  PIDS+=($helped)
  local id
  id="$(wait_line "$out" '^ID ' 10 | cut -d' ' -f2)"
  "$BIN/kelvo-cli" --session helper "${RELAY[@]}" --connect "$id" --no-video \
    --send-file "$WORK/payload.bin" >"$WORK/helper-$n.out" 2>&1 &
  local helper=$!
  PIDS+=($helper)
  local line
  line="$(wait_line "$out" '^RECEIVED ' 120 || true)"
  kill "$helper" "$helped" 2>/dev/null || true
  wait "$helper" "$helped" 2>/dev/null || true
  [[ -n "$line" ]] || { echo "file_transfer_bench: run $n: nothing received" >&2; return; }
  local got
  got="$(sha256sum "$dl/Kelvo Out/payload.bin" | cut -d' ' -f1)"
  [[ "$got" == "$SUM" ]] || { echo "file_transfer_bench: run $n: SHA-256 differs" >&2; return; }
  sed -E 's/.* ([0-9]+) OF [0-9]+ MS ([0-9]+)$/\1 \2/' <<<"$line" | awk '$2 > 0 {printf "%.1f\n", $1 * 8 / $2 / 1000}'
}

link=(); file=()
for ((r = 1; r <= RUNS; r++)); do
  link+=("$(link_run "$r")")
  file+=("$(file_run "$r")")
done
link_mbit="$(printf '%s\n' "${link[@]}" | grep -E '^[0-9.]+$' | median)"
file_mbit="$(printf '%s\n' "${file[@]}" | grep -E '^[0-9.]+$' | median)"
ratio="$(awk -v a="$file_mbit" -v b="$link_mbit" 'BEGIN { if (b+0 == 0 || a == "-") print "-"; else printf "%.3f", a / b }')"
echo "== file transfer over the peer link on loopback (${FILE_MB} MiB file, median of $RUNS runs)"
printf '%-26s %10s\n' "" "Mbit/s"
printf '%-26s %10s\n' "link session data" "$link_mbit"
printf '%-26s %10s\n' "file goodput (tools)" "$file_mbit"
echo "file / link ratio: $ratio"
echo "runs: link ${link[*]} / file ${file[*]}"
