#!/usr/bin/env bash
# Session benchmark on loopback: a 1920x1080 Xvfb display with scripted activity is shared by
# kelvo-cli --session helped and shown by kelvo-cli --session helper, once as H.264 and once as
# tiles. Prints pictures per second delivered (median of the per-second counts), the helped
# side's CPU milliseconds per picture, and the ratios of tiles against H.264.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${KELVO_BUILD:-$ROOT/build}"
BIN="$BUILD/bin"
SECS="${KELVO_BENCH_SECS:-12}"
for f in KelvoRelay kelvo-cli session-activity; do
  [[ -x "$BIN/$f" ]] || { echo "session_bench: $BIN/$f is not built; skipped"; exit 0; }
done
command -v Xvfb >/dev/null || { echo "session_bench: Xvfb is missing; skipped"; exit 0; }

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_display() { local n=140; while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done; echo ":$n"; }
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ms() { awk -v t="$(getconf CLK_TCK)" '{sub(/.*\) /,""); split($0,f," "); print (f[12]+f[13])*1000/t}' "/proc/$1/stat"; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print 0; else print a[int((NR+1)/2)]}'; }

DISPLAY_NAME="$(free_display)"
Xvfb "$DISPLAY_NAME" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
sleep 1
PORT="$(free_port)"
mkdir -p "$WORK/relay"
printf '[Relay]\r\nPort=%s\r\nTcpPort=0\r\n' "$PORT" > "$WORK/relay/KelvoRelay.ini"
KELVO_RELAY_DATA="$WORK/relay" script -qc "$BIN/KelvoRelay console $PORT" /dev/null </dev/null >"$WORK/relay.out" 2>&1 &
PIDS+=($!)
sleep 0.5

run_one() {  # $1 = h264|tiles; prints "fps cpu_ms_per_picture"
  local mode="$1" extra=()
  [[ "$mode" == tiles ]] && extra=(--no-video)
  DISPLAY="$DISPLAY_NAME" "$BIN/kelvo-cli" --session helped --relay "127.0.0.1:$PORT" --tcp-ports 0 \
    --consent view >"$WORK/helped-$mode.out" 2>&1 &
  local helped=$!
  PIDS+=($helped)
  local id=""
  for _ in $(seq 1 100); do
    id="$(awk '/^ID /{print $2; exit}' "$WORK/helped-$mode.out")"
    [[ -n "$id" ]] && break
    sleep 0.1
  done
  "$BIN/session-activity" "$DISPLAY_NAME" "$((SECS + 4))" &
  PIDS+=($!)
  "$BIN/kelvo-cli" --session helper --relay "127.0.0.1:$PORT" --tcp-ports 0 --connect "$id" "${extra[@]}" \
    --exit-after "$SECS" >"$WORK/helper-$mode.out" 2>&1 &
  local helper=$!
  sleep 3
  local c0; c0="$(cpu_ms "$helped")"
  local n0; n0="$(grep -c '^PICTURE .* FPS' "$WORK/helper-$mode.out" || true)"
  wait "$helper" || true
  local c1; c1="$(cpu_ms "$helped")"
  kill "$helped" 2>/dev/null || true
  # Per-second picture counts after the warm-up.
  local counts; counts="$(grep '^PICTURE .* FPS' "$WORK/helper-$mode.out" | tail -n +"$((n0 + 1))" | awk '{print $NF}')"
  local fps; fps="$(median <<<"$counts")"
  local pics; pics="$(awk '{s+=$1} END {print s+0}' <<<"$counts")"
  awk -v f="$fps" -v c="$(awk -v a="$c0" -v b="$c1" 'BEGIN{print b-a}')" -v p="$pics" \
    'BEGIN {printf "%s %.2f\n", f, (p > 0 ? c / p : 0)}'
}

read -r H_FPS H_CPU < <(run_one h264)
read -r T_FPS T_CPU < <(run_one tiles)
echo "session on loopback, 1920x1080, 640x360 scrolling at 60 Hz, ${SECS}s each (3 s warm-up):"
echo "  H.264: ${H_FPS} pictures/s delivered, helped CPU ${H_CPU} ms per picture"
echo "  tiles: ${T_FPS} pictures/s delivered, helped CPU ${T_CPU} ms per picture"
awk -v a="$T_FPS" -v b="$H_FPS" -v c="$T_CPU" -v d="$H_CPU" 'BEGIN {
  printf "  ratio tiles/H.264: pictures/s %.2f, CPU per picture %.2f\n", (b > 0 ? a / b : 0), (d > 0 ? c / d : 0) }'
