#!/usr/bin/env bash
# Session benchmark on loopback. One 1920x1080 Xvfb display carries scripted activity (a 640x360
# photo scrolling 8 pixels every 16 ms, session-activity) and, in its top-left corner, the clock
# counter of x11-probe (the monotonic time it was drawn, redrawn 60 times a second). Three peers
# show that display in turn, each for the same time after the same warm-up:
#   H.264  kelvo-cli --session helped (view only) -> direct UDP on loopback -> kelvo-cli --session helper
#   tiles  the same with the helper announcing no H.264 (--no-video)
#   VNC    x0vncserver serving a small RFB viewer (session-vnc-peer)
# For each: pictures (updates) per second delivered, glass-to-glass latency (the helper reads the
# probe's counter from every new picture; ours only), helped-side CPU per picture, and bytes per
# second (ours: session payload handed to the link over the whole session, as the helped side
# logs it at the end; VNC: bytes the viewer read in the window). Ratios against H.264 at the end, and the machine's load beside them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${KELVO_BUILD:-$ROOT/build}"
BIN="$BUILD/bin"
SECS="${KELVO_BENCH_SECS:-10}"
WARM=3
for f in KelvoRelay kelvo-cli session-activity session-vnc-peer x11-probe; do
  [[ -x "$BIN/$f" ]] || { echo "session_bench: $BIN/$f is not built; skipped"; exit 0; }
done
command -v Xvfb >/dev/null || { echo "session_bench: Xvfb is missing; skipped"; exit 0; }

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # KELVO_BENCH_KEEP=1 keeps the programs' output for a look afterwards.
  if [[ -n "${KELVO_BENCH_KEEP:-}" ]]; then echo "session_bench: output kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

free_display() { local n=140; while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done; echo ":$n"; }
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ms() { awk -v t="$(getconf CLK_TCK)" '{sub(/.*\) /,""); split($0,f," "); print (f[12]+f[13])*1000/t}' "/proc/$1/stat"; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print 0; else print a[int((NR+1)/2)]}'; }
p95() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print 0; else {i=int(NR*0.95+0.5); if (i<1) i=1; print a[i]}}'; }
# Prefixes every line with the wall time it arrived (seconds, microseconds).
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

DISPLAY_NAME="$(free_display)"
Xvfb "$DISPLAY_NAME" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 1 50); do [[ -e "/tmp/.X11-unix/X${DISPLAY_NAME#:}" ]] && break; sleep 0.1; done
PORT="$(free_port)"
mkdir -p "$WORK/relay"
printf '[Relay]\r\nPort=%s\r\nTcpPort=0\r\n' "$PORT" > "$WORK/relay/KelvoRelay.ini"
KELVO_RELAY_DATA="$WORK/relay" script -qc "$BIN/KelvoRelay console $PORT" /dev/null </dev/null >"$WORK/relay.out" 2>&1 &
PIDS+=($!)
"$BIN/x11-probe" --display "$DISPLAY_NAME" --rect 0,0,256,8 --pattern plain --clock --fps 60 >"$WORK/probe.out" 2>&1 &
PIDS+=($!)
sleep 0.5
LOAD_BEFORE="$(load)"

# The activity runs in the background of a phase; the phase ends it (its time is only a bound).
activity() { "$BIN/session-activity" "$DISPLAY_NAME" "$((SECS + WARM + 30))" & ACTIVITY=$!; }

run_ours() {  # $1 = h264|tiles; prints "fps latency_median latency_p95 cpu_ms_per_picture bytes_per_s cpu_pct"
  local mode="$1" extra=()
  [[ "$mode" == tiles ]] && extra=(--no-video)
  local hout="$WORK/helped-$mode.out" vout="$WORK/helper-$mode.out"
  DISPLAY="$DISPLAY_NAME" "$BIN/kelvo-cli" --session helped --relay "127.0.0.1:$PORT" --tcp-ports 0 \
    --consent view > >(stamp >"$hout") 2>&1 &
  helped=$!
  local id=""
  for _ in $(seq 1 100); do
    id="$(awk '$2 == "ID" {print $3; exit}' "$hout")"
    [[ -n "$id" ]] && break
    sleep 0.1
  done
  activity
  "$BIN/kelvo-cli" --session helper --relay "127.0.0.1:$PORT" --tcp-ports 0 --connect "$id" "${extra[@]}" \
    --read-counter >"$vout" 2>&1 &
  helper=$!
  # This runs in a subshell: its own children are ended here, also when it is cut short.
  trap 'kill ${helper:-} ${helped:-} ${ACTIVITY:-} 2>/dev/null || true' EXIT
  # Warm-up from the first picture on.
  for _ in $(seq 1 100); do grep -q '^PICTURE' "$vout" && break; sleep 0.1; done
  sleep "$WARM"
  local t0="$EPOCHREALTIME" c0; c0="$(cpu_ms "$helped")"
  local n0; n0="$(grep -c '^PICTURE .* FPS' "$vout" || true)"
  local k0; k0="$(grep -c '^COUNTER' "$vout" || true)"
  sleep "$SECS"
  local t1="$EPOCHREALTIME" c1; c1="$(cpu_ms "$helped")"
  local n1; n1="$(grep -c '^PICTURE .* FPS' "$vout" || true)"
  local k1; k1="$(grep -c '^COUNTER' "$vout" || true)"
  kill "$helper" "$helped" "$ACTIVITY" 2>/dev/null || true
  wait "$helper" "$helped" "$ACTIVITY" 2>/dev/null || true
  # Per-second picture counts within the window.
  local counts; counts="$(grep '^PICTURE .* FPS' "$vout" | sed -n "$((n0 + 1)),${n1}p" | awk '{print $NF}')"
  local fps; fps="$(median <<<"$counts")"
  local pics; pics="$(awk '{s+=$1} END {print s+0}' <<<"$counts")"
  # Latency: arrival time minus the time the counter was drawn (both monotonic ms, 32 bits).
  local lat; lat="$(grep '^COUNTER' "$vout" | sed -n "$((k0 + 1)),${k1}p" |
    awk '{d = ($4 % 4294967296) - $2; if (d < 0) d += 4294967296; if (d < 100000) print d}')"
  # Bytes: what the helped side handed to the link over the whole session (it logs the sum when
  # the session ends), from the consent to the end.
  local bps; bps="$(awk '/ CONSENT / && !c {c = $1} /bytes in this session/ {for (i = 1; i <= NF; ++i) if ($i == "sent") n = $(i + 1); e = $1}
      END { print (c && e > c) ? n / (e - c) : 0 }' "$hout")"
  awk -v f="$fps" -v lm="$(median <<<"$lat")" -v lp="$(p95 <<<"$lat")" -v c="$(awk -v a="$c0" -v b="$c1" 'BEGIN{print b-a}')" \
    -v p="$pics" -v bps="$bps" -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" \
    'BEGIN {printf "%s %s %s %.2f %.0f %.1f\n", f, lm, lp, (p > 0 ? c / p : 0), bps, c / s / 10}'
}

run_vnc() {  # prints "updates_per_s bytes_per_s cpu_ms_per_update cpu_pct"
  activity
  trap 'kill ${ACTIVITY:-} 2>/dev/null || true' EXIT
  "$BIN/session-vnc-peer" "$DISPLAY_NAME" "$WARM" "$SECS" | awk '$1 == "VNC" {print $2, $3, $4, $5; f=1} END {if (!f) print "0 0 0 0"}'
  kill "$ACTIVITY" 2>/dev/null || true
  wait "$ACTIVITY" 2>/dev/null || true
}

read -r H_FPS H_LAT H_P95 H_CPU H_BPS H_PCT < <(run_ours h264)
read -r T_FPS T_LAT T_P95 T_CPU T_BPS T_PCT < <(run_ours tiles)
read -r V_UPS V_BPS V_CPU V_PCT < <(run_vnc)
LOAD_AFTER="$(load)"

echo "session on loopback: 1920x1080 Xvfb, a 640x360 photo scrolling 8 px every 16 ms plus a 256x8 clock"
echo "counter redrawn 60 times a second; ${SECS} s measured per peer after ${WARM} s warm-up, one peer at a time"
echo "machine: $(nproc) cores shared with other jobs, load average $LOAD_BEFORE before, $LOAD_AFTER after"
printf '  %-60s %8s %9s %9s %10s %12s %6s\n' "peer (exact set-up)" "pics/s" "lat med" "lat p95" "CPU/pic" "bytes/s" "CPU%"
printf '  %-60s %8s %7sms %7sms %8sms %12s %6s\n' \
  "kelvo-cli helped->helper, direct UDP, H.264 (FFmpeg libx264)" "$H_FPS" "$H_LAT" "$H_P95" "$H_CPU" "$H_BPS" "$H_PCT"
printf '  %-60s %8s %7sms %7sms %8sms %12s %6s\n' \
  "kelvo-cli helped->helper, direct UDP, tiles (helper --no-video)" "$T_FPS" "$T_LAT" "$T_P95" "$T_CPU" "$T_BPS" "$T_PCT"
printf '  %-60s %8s %9s %9s %8sms %12s %6s\n' \
  "x0vncserver 1.12 PollingCycle 16 FrameRate 60, ZRLE, Unix socket" "$V_UPS" "-" "-" "$V_CPU" "$V_BPS" "$V_PCT"
echo "  (VNC: one incremental request always out; its CPU is the server's, its bytes what the viewer read)"
awk -v hf="$H_FPS" -v tf="$T_FPS" -v vf="$V_UPS" -v hc="$H_CPU" -v tc="$T_CPU" -v vc="$V_CPU" \
  -v hb="$H_BPS" -v tb="$T_BPS" -v vb="$V_BPS" 'function r(a, b) { return b > 0 ? a / b : 0 } BEGIN {
  printf "  ratios to H.264: pictures/s tiles %.2f, VNC %.2f; CPU per picture tiles %.2f, VNC %.2f; bytes/s tiles %.2f, VNC %.2f\n",
    r(tf, hf), r(vf, hf), r(tc, hc), r(vc, hc), r(tb, hb), r(vb, hb) }'
