#!/usr/bin/env bash
# Forwarding of 1200-byte relayed datagrams between two clients on loopback, side by side in one
# run: the Kelvo relay, a TURN server (coturn's turnserver, allocation + channel binding) and a
# bare recvmmsg/sendmmsg forwarder (the limit). Prints packets per second, round trips and ratios.
set -euo pipefail
BUILD="${KELVO_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
BIN="$BUILD/bin"
for b in KelvoRelay kelvo-relay-bench kelvo-bare-forwarder; do
  [[ -x "$BIN/$b" ]] || { echo "relay_forwarding: $BIN/$b is not built"; exit 1; }
done
free_port() { python3 -c "import socket; s=socket.socket(socket.AF_INET, socket.SOCK_$1); s.bind(('',0)); print(s.getsockname()[1])"; }

WORK="$(mktemp -d /tmp/kelvo-relay-bench-XXXXXX)"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

KPORT=$(free_port DGRAM)
printf '[Relay]\r\nPort=%s\r\nTcpPort=\r\n' "$KPORT" > "$WORK/KelvoRelay.ini"
KELVO_RELAY_DATA="$WORK" "$BIN/KelvoRelay" service > "$WORK/relay.out" 2>&1 &
PIDS+=($!)
BPORT=$(free_port DGRAM)
"$BIN/kelvo-bare-forwarder" "$BPORT" &
PIDS+=($!)
TPORT=""
if command -v turnserver > /dev/null; then
  TPORT=$(free_port DGRAM)
  turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port="$TPORT" \
    --min-port=49200 --max-port=49900 --lt-cred-mech --user=bench:benchpass --realm=kelvo.bench \
    --no-tls --no-dtls --no-cli --allow-loopback-peers --no-stun-backward-compatibility \
    --pidfile="$WORK/turn.pid" --log-file=stdout --simple-log > "$WORK/turn.out" 2>&1 &
  PIDS+=($!)
else
  echo "relay_forwarding: turnserver (Debian coturn) is not installed; the TURN column is skipped"
fi
sleep 1.5

ROUNDS="${KELVO_BENCH_ROUNDS:-3}"
declare -A PPS P50 P99
run() { # name args...
  local name="$1"; shift
  local best_line="" vals=()
  for ((r = 0; r < ROUNDS; r++)); do
    line=$("$BIN/kelvo-relay-bench" "$@") || { echo "  $name: failed"; return 1; }
    vals+=("$line")
  done
  # median round by packets per second
  best_line=$(printf '%s\n' "${vals[@]}" | sort -t' ' -k3 -n | sed -n "$(( (ROUNDS + 1) / 2 ))p")
  PPS[$name]=$(awk '{print $3}' <<< "$best_line")
  P50[$name]=$(awk '{print $5}' <<< "$best_line")
  P99[$name]=$(awk '{print $7}' <<< "$best_line")
}
run direct direct
run kelvo kelvo "$KPORT"
run bare bare "$BPORT"
[[ -n "$TPORT" ]] && run turn turn "$TPORT" bench benchpass

printf '\n%-22s %12s %14s %14s %16s %16s\n' "1200-byte datagrams" "packets/s" "rtt p50 (us)" "rtt p99 (us)" "added p50 (us)" "added p99 (us)"
for n in kelvo turn bare direct; do
  [[ -n "${PPS[$n]:-}" ]] || continue
  a50=$(awk -v a="${P50[$n]}" -v d="${P50[direct]}" 'BEGIN{printf "%.1f", (a-d)/2}')
  a99=$(awk -v a="${P99[$n]}" -v d="${P99[direct]}" 'BEGIN{printf "%.1f", (a-d)/2}')
  label=$n; [[ $n == kelvo ]] && label="KelvoRelay"; [[ $n == turn ]] && label="coturn TURN channel"
  [[ $n == bare ]] && label="bare mmsg forwarder"; [[ $n == direct ]] && label="direct (no forwarder)"
  printf '%-22s %12s %14s %14s %16s %16s\n' "$label" "${PPS[$n]}" "${P50[$n]}" "${P99[$n]}" "$a50" "$a99"
done
echo
awk -v k="${PPS[kelvo]}" -v b="${PPS[bare]}" 'BEGIN{printf "KelvoRelay / bare forwarder packets/s: %.2fx (target at least 0.70x)\n", k/b}'
if [[ -n "${PPS[turn]:-}" ]]; then
  awk -v k="${PPS[kelvo]}" -v t="${PPS[turn]}" 'BEGIN{printf "KelvoRelay / coturn packets/s:         %.2fx (target at least 1.00x)\n", k/t}'
fi
echo "(added latency = (round trip through the forwarder - direct round trip) / 2)"
