#!/usr/bin/env bash
# Forwarding of 1200-byte relayed datagrams on loopback, side by side in one run:
#  - the Kelvo relay with one UDP reader thread and with two (UdpThreads=1 / 2),
#  - a bare recvmmsg/sendmmsg forwarder (one thread, the relay's batch of 64, 4096-byte slots and
#    8 MiB socket buffers), which sends every datagram on its own: the reference,
#  - coturn's turnserver in two set-ups: "turn" is one TURN client whose channel is bound to a
#    plain UDP peer (one pass through the server per datagram); "turn2" is two TURN clients, each
#    allocation's channel bound to the other's relayed address (two passes, the same job as the
#    relay: client to client).
# Prints packets per second, packets per CPU-second of the forwarder and the CPU nanoseconds per
# datagram of forwarder and driver (measured window only), round trips, delivered rate of 8 pairs
# at once (1 vs 2 readers), one-way latency at 20 000 datagrams/s at normal and at real-time
# priority, and the ratios. Figures are medians of KELVO_BENCH_ROUNDS (3) rounds, each round
# running every row once; the machine's load is printed with them. Other settings:
# KELVO_BENCH_SECONDS (3, per run), KELVO_BENCH_WINDOW (1024 datagrams in flight),
# KELVO_BENCH_NO_GSO=1 (driver sends with sendmmsg), KELVO_BENCH_RT=0, KELVO_BENCH_RATE, KELVO_BENCH_PAIRS.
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
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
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
# median of a space-separated list, leaving out "-" (not measured)
med_of() { tr ' ' '\n' <<< "$1" | awk 'NF && $1 != "-"' | median; }

declare -A PPS P50 P99 PPC CORES FNS DNS
declare -A R_PPS R_P50 R_P99 R_FNS R_DNS R_CORES
run_once() { # key name [bench options...]: one throughput run, figures appended to the key's lists
  local key="$1" name="$2"; shift 2
  local line pid="${FPID[$name]:-0}"
  # shellcheck disable=SC2046
  line=$("$BIN/kelvo-relay-bench" --forwarder-pid "$pid" "$@" $(bench_args "$name")) || { echo "  $key: failed"; return 0; }
  R_PPS[$key]+="$(awk '{print $3}' <<< "$line") "
  R_P50[$key]+="$(awk '{print $5}' <<< "$line") "
  R_P99[$key]+="$(awk '{print $7}' <<< "$line") "
  R_DNS[$key]+="$(awk '{print $13}' <<< "$line") "
  R_FNS[$key]+="$(awk '{print $15}' <<< "$line") "
  R_CORES[$key]+="$(awk '{print $17}' <<< "$line") "
}
# Every round runs each row once, so that a change of the machine's load falls on all rows alike.
run_rounds() { # "key name [options]" ...
  local r row
  for ((r = 0; r < ROUNDS; r++)); do
    for row in "$@"; do
      # shellcheck disable=SC2086
      run_once $row
    done
  done
  for row in "$@"; do
    local key="${row%% *}"
    PPS[$key]=$(med_of "${R_PPS[$key]:-}")
    P50[$key]=$(med_of "${R_P50[$key]:-}")
    P99[$key]=$(med_of "${R_P99[$key]:-}")
    DNS[$key]=$(med_of "${R_DNS[$key]:-}")
    FNS[$key]=$(med_of "${R_FNS[$key]:-}")
    CORES[$key]=$(med_of "${R_CORES[$key]:-}")
    # datagrams delivered per second of the forwarder's own CPU time (all its threads), in the
    # measured window of each run
    PPC[$key]=$(awk -v n="${FNS[$key]}" 'BEGIN{ if (n > 0) printf "%.0f", 1e9 / n; else print "-" }')
  done
}

declare -A LAT50 LAT99 LOST SOCK99
RATE="${KELVO_BENCH_RATE:-20000}"
# On a shared machine other programs' run queue dominates a p99 of microseconds: the latency rows
# run twice, at normal priority and, when allowed (root), with the forwarder under test and the
# driver at real-time priority, every row alike. KELVO_BENCH_RT=0 skips the real-time rows.
RT=0
if [[ "${KELVO_BENCH_RT:-1}" == 1 ]] && command -v chrt > /dev/null && chrt -f 1 true 2> /dev/null; then RT=1; fi
paced() { # key name rt: one-way latency at RATE datagrams/s, medians of ROUNDS
  local key="$1" name="$2" rt="$3" l50=() l99=() lost=() s99=() line prio=()
  if ((rt)); then
    prio=(chrt -f 20)
    [[ -n "${FPID[$name]:-}" ]] && chrt -f -a -p 20 "${FPID[$name]}" > /dev/null
  fi
  for ((r = 0; r < ROUNDS; r++)); do
    # shellcheck disable=SC2046
    line=$("${prio[@]}" "$BIN/kelvo-relay-bench" --rate "$RATE" $(bench_args "$name")) || { echo "  $name: failed"; break; }
    l50+=("$(awk '{print $5}' <<< "$line")")
    l99+=("$(awk '{print $7}' <<< "$line")")
    lost+=("$(awk '{print $11}' <<< "$line")")
    s99+=("$(awk '{print $15}' <<< "$line")")
  done
  ((rt)) && [[ -n "${FPID[$name]:-}" ]] && chrt -o -a -p 0 "${FPID[$name]}" > /dev/null
  ((${#l99[@]})) || return 0
  LAT50[$key]=$(printf '%s\n' "${l50[@]}" | median)
  LAT99[$key]=$(printf '%s\n' "${l99[@]}" | median)
  LOST[$key]=$(printf '%s\n' "${lost[@]}" | median)
  SOCK99[$key]=$(printf '%s\n' "${s99[@]}" | median)
}

ROWS=("direct direct" "kelvo1 kelvo1" "kelvo2 kelvo2" "bare bare")
TURN_THREADS="-"
((HAVE_TURN)) && { ROWS+=("turn turn" "turn2 turn2"); thread_ticks "${FPID[turn]}" > "$WORK/turn.before"; }
run_rounds "${ROWS[@]}"
if ((HAVE_TURN)); then
  thread_ticks "${FPID[turn]}" > "$WORK/turn.after"
  # threads of the TURN server that used CPU while it relayed, of all it has
  TURN_THREADS="$(join "$WORK/turn.before" "$WORK/turn.after" | awk '$3 > $2 {n++} END {print n + 0}') of $(wc -l < "$WORK/turn.after")"
fi
PAIRS="${KELVO_BENCH_PAIRS:-8}"
run_rounds "kelvo1x kelvo1 --pairs $PAIRS" "kelvo2x kelvo2 --pairs $PAIRS"
LAT_ROWS=(direct kelvo1 kelvo2 bare)
((HAVE_TURN)) && LAT_ROWS+=(turn2)
for n in "${LAT_ROWS[@]}"; do paced "$n" "$n" 0; done
if ((RT)); then for n in "${LAT_ROWS[@]}"; do paced "$n-rt" "$n" 1; done; fi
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
echo "load average (1/5/15 min) before: $LOAD_BEFORE, after: $LOAD_AFTER; $(nproc) cores; medians of $ROUNDS, rounds interleaved"
printf '\n%-38s %9s %12s %7s %8s %8s %9s %9s %9s\n' "1200-byte datagrams, one direction" "packets/s" \
  "pkts/CPU-sec" "fwd ns" "drv ns" "fwd cores" "rtt p50" "rtt p99" "added p99"
for n in kelvo1 kelvo2 bare turn turn2 direct kelvo1x kelvo2x; do
  [[ -n "${PPS[$n]:-}" ]] || continue
  a99=$(awk -v a="${P99[$n]}" -v d="${P99[direct]}" 'BEGIN{ if (a > 0) printf "%.1f", (a-d)/2; else print "-" }')
  printf '%-38s %9s %12s %7s %8s %8s %9s %9s %9s\n' "$(label "$n")" "${PPS[$n]}" "${PPC[$n]:--}" "${FNS[$n]:--}" \
    "${DNS[$n]:--}" "${CORES[$n]:--}" "${P50[$n]}" "${P99[$n]}" "$a99"
done
echo "(pkts/CPU-sec and fwd ns: datagrams delivered per CPU-second of the forwarder, and its CPU"
echo " nanoseconds per delivered datagram, over each run's measured window; drv ns: the same for the"
echo " driver, which shares the machine; fwd cores: forwarder CPU seconds per second; rtt in us,"
echo " added p99 = (round trip through the forwarder - direct round trip) / 2; the $PAIRS-pair rows have"
echo " no round trips. The driver sends UDP_SEGMENT bursts that loopback hands over as separate"
echo " datagrams, reads in recvmmsg batches and sleeps in epoll_wait() when it has nothing to do.)"
[[ "$TURN_THREADS" != "-" ]] && echo "TURN server threads that used CPU during its runs: $TURN_THREADS (default thread settings)"

added() { # key direct-key table: added p99 in us
  local -n T="$3"
  awk -v a="${T[$1]:-}" -v d="${T[$2]:-}" 'BEGIN{ if (a != "" && d != "") printf "%.1f us", a-d; else print "-" }'
}
for rt in 0 1; do
  ((rt == 0 || RT)) || continue
  sfx=""; ((rt)) && sfx="-rt"
  printf '\n%-38s %9s %9s %10s %10s %10s %6s\n' "one-way at $RATE datagrams/s" "p50 us" "p99 us" "added p99" \
    "socket p99" "added p99" "lost"
  for n in kelvo1 kelvo2 bare turn2 direct; do
    [[ -n "${LAT99[$n$sfx]:-}" ]] || continue
    a=$(added "$n$sfx" "direct$sfx" LAT99)
    b=$(added "$n$sfx" "direct$sfx" SOCK99)
    printf '%-38s %9s %9s %10s %10s %10s %6s\n' "$(label "$n")" "${LAT50[$n$sfx]}" "${LAT99[$n$sfx]}" "${a% us}" \
      "${SOCK99[$n$sfx]}" "${b% us}" "${LOST[$n$sfx]}"
  done
  if ((rt)); then echo "(forwarder and driver at real-time priority, chrt -f 20, every row alike)"
  else echo "(normal priority: forwarder and driver compete with whatever else runs on the machine)"; fi
done
echo "(p50/p99: sent until the receiving thread has it; socket p99: sent until the kernel queued it on"
echo " the receiving socket (its receive time stamp), which leaves out how long the receiving thread"
echo " waited to be scheduled; added p99 = p99 through the forwarder - p99 direct, same rate and sender)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0 && a != "-" && b != "-") printf "%.2fx", a/b; else print "-" }'; }
echo
# the same ratio taken round by round (each round ran both rows back to back), then the median
paired() { # key-a key-b: median over rounds of (b's ns per datagram / a's)
  paste -d' ' <(tr ' ' '\n' <<< "${R_FNS[$1]:-}") <(tr ' ' '\n' <<< "${R_FNS[$2]:-}") |
    awk 'NF == 2 && $1 > 0 && $2 > 0 {printf "%.3f\n", $2 / $1}' | sort -n |
    awk '{a[NR] = $1} END {if (NR) printf "%.2fx", a[int((NR + 1) / 2)]; else print "-"}'
}
echo "1 reader / bare forwarder, per CPU-second:        $(ratio "${PPC[kelvo1]}" "${PPC[bare]}") (target at least 1.00x;"
echo "  round by round: $(paired kelvo1 bare), ns per datagram: $(tr -s ' ' <<< "${R_FNS[kelvo1]:-}")/ $(tr -s ' ' <<< "${R_FNS[bare]:-}"))"
echo "2 readers / 1 reader, delivered, $PAIRS pairs:        $(ratio "${PPS[kelvo2x]}" "${PPS[kelvo1x]}") (target at least 1.60x)"
echo "  driver / forwarder CPU per datagram, 1 reader:  $(ratio "${DNS[kelvo1x]}" "${FNS[kelvo1x]}") (2 cores shared: 2 readers can deliver at most"
echo "  2 / (1 + that ratio) times the 1-reader rate when one reader already fills a core)"
for k in 1 2; do
  [[ $k == 1 ]] && what="1 reader, " || what="2 readers,"
  echo "$what added one-way p99 at $RATE/s (target at most 150 us), to the receiving thread / to its socket:"
  echo "   normal priority $(added kelvo$k direct LAT99) / $(added kelvo$k direct SOCK99), real-time $(added kelvo$k-rt direct-rt LAT99) / $(added kelvo$k-rt direct-rt SOCK99)"
done
if ((HAVE_TURN)); then
  echo "1 reader / TURN 2 clients, per CPU-second:       $(ratio "${PPC[kelvo1]}" "${PPC[turn2]}")"
  echo "1 reader / TURN 1 client -> peer, per CPU-second: $(ratio "${PPC[kelvo1]}" "${PPC[turn]}")"
fi
