#!/usr/bin/env bash
# Long load and soak run of the relay on loopback: 100 000 registered clients keeping their HELLO
# cadence (one HELLO every 20 s each) plus 1 000 relayed pairs at 50 datagrams per second per pair
# (25 each way, 1200 bytes). Prints the registration time, the relay's CPU and RSS every 30 s,
# the average CPU after the warm-up and the relayed datagrams lost; fails when the RSS grows by
# more than 16 MiB after the warm-up.
# Usage: relay_soak.sh [minutes] (default 10; also KELVO_SOAK_MINUTES). KELVO_SOAK_CLIENTS,
# KELVO_SOAK_PAIRS and KELVO_SOAK_RATE (datagrams per second from each side of a pair) change
# the load; KELVO_SOAK_THREADS the relay's UdpThreads (default: one per core).
set -euo pipefail
BUILD="${KELVO_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
MINUTES="${1:-${KELVO_SOAK_MINUTES:-10}}"
CLIENTS="${KELVO_SOAK_CLIENTS:-100000}"
PAIRS="${KELVO_SOAK_PAIRS:-1000}"
RATE="${KELVO_SOAK_RATE:-25}"
SECONDS_RUN=$(awk -v m="$MINUTES" 'BEGIN{printf "%d", m * 60}')
WARMUP=$(( SECONDS_RUN / 3 < 120 ? SECONDS_RUN / 3 : 120 ))
DATA="$(mktemp -d /tmp/kelvo-relay-soak-XXXXXX)"
PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("",0)); print(s.getsockname()[1])')
printf '[Relay]\r\nPort=%s\r\nTcpPort=\r\n' "$PORT" > "$DATA/KelvoRelay.ini"
[[ -n "${KELVO_SOAK_THREADS:-}" ]] && printf 'UdpThreads=%s\r\n' "$KELVO_SOAK_THREADS" >> "$DATA/KelvoRelay.ini"
KELVO_RELAY_DATA="$DATA" "$BUILD/bin/KelvoRelay" service > "$DATA/relay.out" 2>&1 &
RELAY=$!
cleanup() { kill "$RELAY" 2>/dev/null || true; wait "$RELAY" 2>/dev/null || true; rm -rf "$DATA"; }
trap cleanup EXIT
sleep 1
echo "soak: $CLIENTS clients, $PAIRS pairs x $RATE datagrams/s each way, $MINUTES min after registration;" \
  "$(grep -o 'is read by .*' "$DATA/KelvoRelay.log" || echo '?'); load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
"$BUILD/bin/kelvo-relay-load" --port "$PORT" --clients "$CLIENTS" --pairs "$PAIRS" --rate "$RATE" \
  --seconds "$SECONDS_RUN" --report 30 --warmup "$WARMUP" --relay-pid "$RELAY" --max-rss-growth-kb 16384
echo "soak: load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
