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
declare -A FPID
FPID[kelvo]=$!
BPORT=$(free_port DGRAM)
"$BIN/kelvo-bare-forwarder" "$BPORT" &
PIDS+=($!)
FPID[bare]=$!
TPORT=""
if command -v turnserver > /dev/null; then
  TPORT=$(free_port DGRAM)
  turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port="$TPORT" \
    --min-port=49200 --max-port=49900 --lt-cred-mech --user=bench:benchpass --realm=kelvo.bench \
    --no-tls --no-dtls --no-cli --allow-loopback-peers --no-stun-backward-compatibility \
    --pidfile="$WORK/turn.pid" --log-file=stdout --simple-log > "$WORK/turn.out" 2>&1 &
  PIDS+=($!)
  FPID[turn]=$!
else
  echo "relay_forwarding: turnserver (Debian coturn) is not installed; the TURN column is skipped"
fi
sleep 1.5

ROUNDS="${KELVO_BENCH_ROUNDS:-3}"
declare -A PPS P50 P99 PPC
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
run() { # name args...
  local name="$1"; shift
  local vals=() line before after
  for ((r = 0; r < ROUNDS; r++)); do
    before=0; [[ -n "${FPID[$name]:-}" ]] && before=$(cpu_ticks "${FPID[$name]}")
    line=$("$BIN/kelvo-relay-bench" "$@") || { echo "  $name: failed"; return 1; }
    after=0; [[ -n "${FPID[$name]:-}" ]] && after=$(cpu_ticks "${FPID[$name]}")
    # packets forwarded per second of the forwarder's own CPU time (all its threads)
    ppc=$(awk -v f="$(awk '{print $11}' <<< "$line")" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
      'BEGIN{ if (t > 0) printf "%.0f", f / (t / hz); else print "-" }')
    vals+=("$line ppc $ppc")
  done
  local mid=$(( (ROUNDS + 1) / 2 ))
  local by_pps by_ppc
  by_pps=$(printf '%s\n' "${vals[@]}" | sort -t' ' -k3 -n | sed -n "${mid}p")
  by_ppc=$(printf '%s\n' "${vals[@]}" | sort -t' ' -k13 -n | sed -n "${mid}p")
  PPS[$name]=$(awk '{print $3}' <<< "$by_pps")
  P50[$name]=$(awk '{print $5}' <<< "$by_pps")
  P99[$name]=$(awk '{print $7}' <<< "$by_pps")
  PPC[$name]=$(awk '{print $13}' <<< "$by_ppc")
}
run direct direct
run kelvo kelvo "$KPORT"
run bare bare "$BPORT"
[[ -n "$TPORT" ]] && run turn turn "$TPORT" bench benchpass

printf '\n%-22s %10s %16s %12s %12s %14s %14s\n' "1200-byte datagrams" "packets/s" "pkts/CPU-second" \
  "rtt p50 us" "rtt p99 us" "added p50 us" "added p99 us"
for n in kelvo turn bare direct; do
  [[ -n "${PPS[$n]:-}" ]] || continue
  a50=$(awk -v a="${P50[$n]}" -v d="${P50[direct]}" 'BEGIN{printf "%.1f", (a-d)/2}')
  a99=$(awk -v a="${P99[$n]}" -v d="${P99[direct]}" 'BEGIN{printf "%.1f", (a-d)/2}')
  label=$n; [[ $n == kelvo ]] && label="KelvoRelay"; [[ $n == turn ]] && label="coturn TURN channel"
  [[ $n == bare ]] && label="bare mmsg forwarder"; [[ $n == direct ]] && label="direct (no forwarder)"
  printf '%-22s %10s %16s %12s %12s %14s %14s\n' "$label" "${PPS[$n]}" "${PPC[$n]:--}" "${P50[$n]}" "${P99[$n]}" "$a50" "$a99"
done
echo
echo "packets/s is limited by the one-thread driver on a shared machine; packets per CPU-second"
echo "(forwarded datagrams / the forwarder's own CPU time) is the forwarder's capacity per core."
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0 && a != "-" && b != "-") printf "%.2fx", a/b; else print "-" }'; }
echo "KelvoRelay / bare forwarder: packets/s $(ratio "${PPS[kelvo]}" "${PPS[bare]}"), per CPU-second $(ratio "${PPC[kelvo]}" "${PPC[bare]}") (target at least 0.70x)"
if [[ -n "${PPS[turn]:-}" ]]; then
  echo "KelvoRelay / coturn:         packets/s $(ratio "${PPS[kelvo]}" "${PPS[turn]}"), per CPU-second $(ratio "${PPC[kelvo]}" "${PPC[turn]}") (target at least 1.00x)"
fi
echo "(added latency = (round trip through the forwarder - direct round trip) / 2)"
