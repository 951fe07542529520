#!/usr/bin/env bash
# Long load and soak run of the relay on loopback: 100 000 registered clients keeping their HELLO
# cadence (one HELLO every 20 s each) plus 1 000 relayed pairs at 50 datagrams per second per pair
# (25 each way, 1200 bytes). Prints the registration time, the relay's CPU and RSS every 30 s,
# the average CPU after the warm-up and the relayed datagrams lost, with where they were lost
# (dropped by the kernel at the relay's sockets or at the pair clients' sockets, the relay's own
# forwarded and dropped counts) and the sending rate the loader reached; fails when the RSS
# grows by more than 16 MiB after the warm-up.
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
trap 'cleanup' EXIT
sleep 1
echo "soak: $CLIENTS clients, $PAIRS pairs x $RATE datagrams/s each way, $MINUTES min after registration;" \
  "$(grep -o 'is read by .*' "$DATA/KelvoRelay.log" || echo '?'); load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
# The clients are spread over several loaders side by side, which share the work of their
# handshakes (the first one also drives the pairs and watches the relay); the others are stopped
# when the first is done. Pair clients have a socket each; the others share 20 sockets per
# loader, each client with its own address and port as the relay sees it.
PER=50000
ulimit -n "$(ulimit -Hn)"
LOADERS=$(( (CLIENTS + PER - 1) / PER ))
# Registrations start at a pace the relay's budget for new handshakes (1 500 a second) can take,
# shared by the loaders, with a window of them under way in each.
REG_RATE=$(( 1400 / LOADERS ))
# The loaders stand in for the clients' own machines: on this one they share the cores with the
# relay, so they run at a lower priority than the relay under test (KELVO_SOAK_LOADER_NICE).
LOAD=(nice -n "${KELVO_SOAK_LOADER_NICE:-5}" "$BUILD/bin/kelvo-relay-load")
REG_START=$(date +%s.%N)
OTHERS=()
for ((k = 1; k < LOADERS; k++)); do
  n=$(( k == LOADERS - 1 ? CLIENTS - k * PER : PER ))
  "${LOAD[@]}" --port "$PORT" --clients "$n" --pairs 0 --first $((k * PER)) --reg-rate "$REG_RATE" \
    --seconds $((SECONDS_RUN + 1800)) --report 3600 > "$DATA/loader$k.out" 2>&1 &
  OTHERS+=($!)
done
cleanup() {
  for p in "${OTHERS[@]}"; do kill "$p" 2>/dev/null || true; done
  kill "$RELAY" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$DATA"
}
FIRST=$(( LOADERS == 1 ? CLIENTS : PER ))
echo "soak: $LOADERS loader process(es) of up to $PER clients each"
set +e
"${LOAD[@]}" --port "$PORT" --clients "$FIRST" --pairs "$PAIRS" --rate "$RATE" --reg-rate "$REG_RATE" \
  --relay-data "$DATA" --seconds "$SECONDS_RUN" --report 30 --warmup "$WARMUP" --relay-pid "$RELAY" --max-rss-growth-kb 16384 \
  2>&1 | while IFS= read -r line; do
    echo "$line"
    # once the first loader is registered, say when all of them were
    if [[ "$line" == registered* ]]; then
      for ((k = 1; k < LOADERS; k++)); do
        until grep -q '^registered' "$DATA/loader$k.out" 2>/dev/null; do
          grep -q 'could not register' "$DATA/loader$k.out" 2>/dev/null && { echo "loader $k: $(cat "$DATA/loader$k.out")"; break; }
          sleep 0.5
        done
      done
      echo "all $CLIENTS clients registered $(awk -v a="$REG_START" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b - a}') s after the start"
    fi
  done
RC=${PIPESTATUS[0]}
set -e
for ((k = 1; k < LOADERS; k++)); do echo "loader $k: $(grep -m1 '^registered' "$DATA/loader$k.out" || tail -1 "$DATA/loader$k.out")"; done
echo "soak: load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$RC"
