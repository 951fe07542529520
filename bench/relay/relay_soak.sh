#!/usr/bin/env bash
# Long load and soak run of the relay on loopback: 10 000 registered clients keeping their HELLO
# cadence plus 200 relayed pairs; the relay's CPU and RSS are printed every minute and the RSS
# must stay flat after the warm-up. Usage: relay_soak.sh [minutes] (default 10).
set -euo pipefail
BUILD="${KELVO_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
MINUTES="${1:-${KELVO_SOAK_MINUTES:-10}}"
DATA="$(mktemp -d /tmp/kelvo-relay-soak-XXXXXX)"
PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("",0)); print(s.getsockname()[1])')
printf '[Relay]\r\nPort=%s\r\nTcpPort=\r\n' "$PORT" > "$DATA/KelvoRelay.ini"
KELVO_RELAY_DATA="$DATA" "$BUILD/bin/KelvoRelay" service > "$DATA/relay.out" 2>&1 &
RELAY=$!
cleanup() { kill "$RELAY" 2>/dev/null || true; wait "$RELAY" 2>/dev/null || true; rm -rf "$DATA"; }
trap cleanup EXIT
sleep 1
ulimit -n "$(ulimit -Hn)"
"$BUILD/bin/kelvo-relay-load" --port "$PORT" --clients 10000 --pairs 200 --rate 50 \
  --seconds $((MINUTES * 60)) --report 60 --warmup 120 --relay-pid "$RELAY" --max-rss-growth-kb 8192
