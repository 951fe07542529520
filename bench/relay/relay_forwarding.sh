#!/usr/bin/env bash
# Forwarding of 1200-byte relayed datagrams on loopback, side by side in one run:
#  - the Kelvo relay with one UDP reader thread and with two (UdpThreads=1 / 2),
#  - a bare recvmmsg/sendmmsg forwarder (one thread, the relay's batch of 64, 4096-byte slots and
#    8 MiB socket buffers): the limit,
#  - coturn's turnserver in two set-ups: "turn" is one TURN client whose channel is bound to a
#    plain UDP peer (one pass through the server per datagram); "turn2" is two TURN clients, each
#    allocation's channel bound to the other's relayed address (two passes, the same job as the
#    relay: client to client).
# Prints packets per second, packets per CPU-second of the forwarder, round trips, delivered rate
# of 8 pairs at once (1 vs 2 readers), one-way latency at 20 000 datagrams/s, and the ratios.
# Figures are medians of KELVO_BENCH_ROUNDS (3) runs; the machine's load is printed with them.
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

declare -A FPID PORT
start_relay() { # name readers
  local port dir="$WORK/$1"
  mkdir -m 700 "$dir"
  port=$(free_port DGRAM)
  printf '[Relay]\r\nPort=%s\r\nTcpPort=\r\nUdpThreads=%s\r\n' "$port" "$2" > "$dir/KelvoRelay.ini"
  KELVO_RELAY_DATA="$dir" "$BIN/KelvoRelay" service > "$dir/relay.out" 2>&1 &
  PIDS+=($!)
  FPID[$1]=$!
  PORT[$1]=$port
}
start_relay kelvo1 1
start_relay kelvo2 2
PORT[bare]=$(free_port DGRAM)
"$BIN/kelvo-bare-forwarder" "${PORT[bare]}" &
PIDS+=($!)
FPID[bare]=$!
HAVE_TURN=0
if command -v turnserver > /dev/null; then
  HAVE_TURN=1
  PORT[turn]=$(free_port DGRAM)
  # Default thread settings: the server picks its own number of relay threads (counted below).
  turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port="${PORT[turn]}" \
    --min-port=49200 --max-port=49900 --lt-cred-mech --user=bench:benchpass --realm=kelvo.bench \
    --no-tls --no-dtls --no-cli --allow-loopback-peers --no-stun-backward-compatibility \
    --pidfile="$WORK/turn.pid" --log-file=stdout --simple-log > "$WORK/turn.out" 2>&1 &
  PIDS+=($!)
  FPID[turn]=$!
  FPID[turn2]=$!
else
  echo "relay_forwarding: turnserver (Debian coturn) is not installed; the TURN rows are skipped"
fi
sleep 1.5

ROUNDS="${KELVO_BENCH_ROUNDS:-3}"
MID=$(( (ROUNDS + 1) / 2 ))
HZ=$(getconf CLK_TCK)
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Per-thread CPU ticks of a process: "tid ticks" lines.
thread_ticks() { for t in /proc/"$1"/task/*; do echo "${t##*/} $(awk '{print $14 + $15}' "$t/stat")"; done; }
bench_args() { # name -> forwarder arguments of kelvo-relay-bench
  case $1 in
    direct) echo direct ;;
    kelvo1 | kelvo2) echo "kelvo ${PORT[$1]}" ;;
    bare) echo "bare ${PORT[bare]}" ;;
    turn) echo "turn ${PORT[turn]} bench benchpass" ;;
    turn2) echo "turn2 ${PORT[turn]} bench benchpass" ;;
  esac
}
median() { sort -n | sed -n "${MID}p"; }

declare -A PPS P50 P99 PPC CORES
run() { # key name [bench options...]: throughput and round trips, medians of ROUNDS
  local key="$1" name="$2"; shift 2
  local pps=() ppc=() p50=() p99=() cores=() line before after
  for ((r = 0; r < ROUNDS; r++)); do
    before=0; [[ -n "${FPID[$name]:-}" ]] && before=$(cpu_ticks "${FPID[$name]}")
    local t0; t0=$(date +%s.%N)
    # shellcheck disable=SC2046
    line=$("$BIN/kelvo-relay-bench" "$@" $(bench_args "$name")) || { echo "  $key: failed"; return 0; }
    local t1; t1=$(date +%s.%N)
    after=0; [[ -n "${FPID[$name]:-}" ]] && after=$(cpu_ticks "${FPID[$name]}")
    local fwd; fwd=$(awk '{print $11}' <<< "$line")
    pps+=("$(awk '{print $3}' <<< "$line")")
    p50+=("$(awk '{print $5}' <<< "$line")")
    p99+=("$(awk '{print $7}' <<< "$line")")
    # datagrams forwarded per second of the forwarder's own CPU time (all its threads)
    ppc+=("$(awk -v f="$fwd" -v t=$((after - before)) -v hz="$HZ" 'BEGIN{ if (t > 0) printf "%.0f", f / (t / hz); else print "-" }')")
    cores+=("$(awk -v t=$((after - before)) -v hz="$HZ" -v a="$t0" -v b="$t1" 'BEGIN{ printf "%.2f", (t / hz) / (b - a) }')")
  done
  PPS[$key]=$(printf '%s\n' "${pps[@]}" | median)
  P50[$key]=$(printf '%s\n' "${p50[@]}" | median)
  P99[$key]=$(printf '%s\n' "${p99[@]}" | median)
  PPC[$key]=$(printf '%s\n' "${ppc[@]}" | median)
  CORES[$key]=$(printf '%s\n' "${cores[@]}" | median)
}

declare -A LAT50 LAT99 LOST
RATE="${KELVO_BENCH_RATE:-20000}"
# On a shared machine other programs' run queue dominates a p99 of microseconds: when allowed
# (root), the latency runs put the forwarder under test and the driver at real-time priority,
# every row alike. KELVO_BENCH_RT=0 measures at normal priority.
RT=0
if [[ "${KELVO_BENCH_RT:-1}" == 1 ]] && command -v chrt > /dev/null && chrt -f 1 true 2> /dev/null; then RT=1; fi
paced() { # name: one-way latency at RATE datagrams/s, medians of ROUNDS
  local name="$1" l50=() l99=() lost=() line prio=()
  if ((RT)); then
    prio=(chrt -f 20)
    [[ -n "${FPID[$name]:-}" ]] && chrt -f -a -p 20 "${FPID[$name]}" > /dev/null
  fi
  for ((r = 0; r < ROUNDS; r++)); do
    # shellcheck disable=SC2046
    line=$("${prio[@]}" "$BIN/kelvo-relay-bench" --rate "$RATE" $(bench_args "$name")) || { echo "  $name: failed"; break; }
    l50+=("$(awk '{print $5}' <<< "$line")")
    l99+=("$(awk '{print $7}' <<< "$line")")
    lost+=("$(awk '{print $11}' <<< "$line")")
  done
  ((RT)) && [[ -n "${FPID[$name]:-}" ]] && chrt -o -a -p 0 "${FPID[$name]}" > /dev/null
  ((${#l99[@]})) || return 0
  LAT50[$name]=$(printf '%s\n' "${l50[@]}" | median)
  LAT99[$name]=$(printf '%s\n' "${l99[@]}" | median)
  LOST[$name]=$(printf '%s\n' "${lost[@]}" | median)
}

run direct direct
run kelvo1 kelvo1
run kelvo2 kelvo2
run bare bare
TURN_THREADS="-"
if ((HAVE_TURN)); then
  thread_ticks "${FPID[turn]}" > "$WORK/turn.before"
  run turn turn
  run turn2 turn2
  thread_ticks "${FPID[turn]}" > "$WORK/turn.after"
  # threads of the TURN server that used CPU while it relayed, of all it has
  TURN_THREADS="$(join "$WORK/turn.before" "$WORK/turn.after" | awk '$3 > $2 {n++} END {print n + 0}') of $(wc -l < "$WORK/turn.after")"
fi
PAIRS="${KELVO_BENCH_PAIRS:-8}"
run kelvo1x kelvo1 --pairs "$PAIRS"
run kelvo2x kelvo2 --pairs "$PAIRS"
for n in direct kelvo1 kelvo2 bare; do paced "$n"; done
((HAVE_TURN)) && paced turn2
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

label() {
  case $1 in
    direct) echo "direct (no forwarder)" ;;
    kelvo1) echo "KelvoRelay, 1 UDP reader" ;;
    kelvo2) echo "KelvoRelay, 2 UDP readers" ;;
    kelvo1x) echo "KelvoRelay, 1 reader, $PAIRS pairs" ;;
    kelvo2x) echo "KelvoRelay, 2 readers, $PAIRS pairs" ;;
    bare) echo "bare mmsg forwarder (1 thread)" ;;
    turn) echo "TURN 1 client -> UDP peer (1 pass)" ;;
    turn2) echo "TURN 2 clients, channels to each other" ;;
  esac
}
echo
echo "load average (1/5/15 min) before: $LOAD_BEFORE, after: $LOAD_AFTER; $(nproc) cores; medians of $ROUNDS"
printf '\n%-40s %10s %14s %10s %11s %11s %12s %12s\n' "1200-byte datagrams, one direction" "packets/s" \
  "pkts/CPU-sec" "fwd cores" "rtt p50 us" "rtt p99 us" "added p50" "added p99"
for n in kelvo1 kelvo2 bare turn turn2 direct kelvo1x kelvo2x; do
  [[ -n "${PPS[$n]:-}" ]] || continue
  a50=$(awk -v a="${P50[$n]}" -v d="${P50[direct]}" 'BEGIN{ if (a > 0) printf "%.1f", (a-d)/2; else print "-" }')
  a99=$(awk -v a="${P99[$n]}" -v d="${P99[direct]}" 'BEGIN{ if (a > 0) printf "%.1f", (a-d)/2; else print "-" }')
  printf '%-40s %10s %14s %10s %11s %11s %12s %12s\n' "$(label "$n")" "${PPS[$n]}" "${PPC[$n]:--}" \
    "${CORES[$n]:--}" "${P50[$n]}" "${P99[$n]}" "$a50" "$a99"
done
echo "(added = (round trip through the forwarder - direct round trip) / 2; fwd cores = forwarder CPU"
echo " seconds per second of the run; the $PAIRS-pair rows have no round trips)"
[[ "$TURN_THREADS" != "-" ]] && echo "TURN server threads that used CPU during its runs: $TURN_THREADS (default thread settings)"

printf '\n%-40s %12s %12s %14s %8s\n' "one-way at $RATE datagrams/s" "p50 us" "p99 us" "added p99 us" "lost"
for n in kelvo1 kelvo2 bare turn2 direct; do
  [[ -n "${LAT99[$n]:-}" ]] || continue
  a=$(awk -v a="${LAT99[$n]}" -v d="${LAT99[direct]}" 'BEGIN{printf "%.1f", a-d}')
  printf '%-40s %12s %12s %14s %8s\n' "$(label "$n")" "${LAT50[$n]}" "${LAT99[$n]}" "$a" "${LOST[$n]}"
done
echo "(added p99 = p99 through the forwarder - p99 direct, same rate and sender;"
((RT)) && echo " forwarder and driver at real-time priority (chrt -f 20) during these runs)" || echo " normal priority)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0 && a != "-" && b != "-") printf "%.2fx", a/b; else print "-" }'; }
echo
echo "1 reader / bare forwarder, per CPU-second:        $(ratio "${PPC[kelvo1]}" "${PPC[bare]}") (target at least 1.00x)"
echo "2 readers / 1 reader, delivered, $PAIRS pairs:        $(ratio "${PPS[kelvo2x]}" "${PPS[kelvo1x]}") (target at least 1.60x)"
echo "1 reader, added one-way p99 at $RATE/s:         $(awk -v a="${LAT99[kelvo1]}" -v d="${LAT99[direct]}" 'BEGIN{printf "%.1f us", a-d}') (target at most 150 us)"
echo "2 readers, added one-way p99 at $RATE/s:        $(awk -v a="${LAT99[kelvo2]}" -v d="${LAT99[direct]}" 'BEGIN{printf "%.1f us", a-d}') (target at most 150 us)"
if ((HAVE_TURN)); then
  echo "1 reader / TURN 2 clients, per CPU-second:       $(ratio "${PPC[kelvo1]}" "${PPC[turn2]}")"
  echo "1 reader / TURN 1 client -> peer, per CPU-second: $(ratio "${PPC[kelvo1]}" "${PPC[turn]}")"
fi
