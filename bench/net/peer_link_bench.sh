#!/usr/bin/env bash
# Peer-link benchmark in network namespaces (needs root): time from ConnectTo to OnConnected on
# the direct, relayed and TCP paths (median of N), and round trip and throughput of session data
# over the direct path and through the relay, each as a ratio against bare UDP between the same
# namespaces.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${KELVO_BUILD:-$ROOT/build}"
BIN="$BUILD/bin"
LAB="$ROOT/tests/e2e/net/netlab.sh"
RUNS="${KELVO_BENCH_RUNS:-20}"
BYTES="${KELVO_BENCH_BYTES:-20000000}"

if [[ "$(id -u)" != 0 ]]; then echo "peer_link_bench: needs root for network namespaces; skipped"; exit 0; fi
for f in KelvoRelay kelvo-cli udp-probe; do
  [[ -x "$BIN/$f" ]] || { echo "peer_link_bench: $BIN/$f is not built; skipped"; exit 0; }
done

P="kn$$xb"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$LAB" down "$P" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

inns() { local n="$1"; shift; ip netns exec "$P-$n" "$@"; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print "-"; else print a[int((NR+1)/2)]}'; }
field() { awk -v k="$2" '{for (i=1;i<=NF;i++) if ($i==k) {print $(i+1); exit}}' <<<"$1"; }

start_relay() {
  mkdir -p "$WORK/relay"
  printf '[Relay]\r\nPort=47800\r\nTcpPort=8443\r\n' > "$WORK/relay/KelvoRelay.ini"
  KELVO_RELAY_DATA="$WORK/relay" inns pub "$BIN/KelvoRelay" console 47800 </dev/null >"$WORK/relay.out" 2>&1 &
  PIDS+=($!)
  sleep 0.5
}

start_asked() { # namespace -> log file
  local log="$WORK/asked-$1.txt"
  inns "$1" "$BIN/kelvo-cli" --relay 100.64.0.1 --tcp-ports 8443 >"$log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q '^ID ' "$log" 2>/dev/null && break; sleep 0.1; done
  echo "$log"
}

last_id() { grep '^ID ' "$1" | tail -1 | cut -d' ' -f2; }

connect_times() { # asker-ns asked-log
  local ms
  for _ in $(seq "$RUNS"); do
    ms="$(inns "$1" timeout 30 "$BIN/kelvo-cli" --relay 100.64.0.1 --tcp-ports 8443 \
            --connect "$(last_id "$2")" --hangup | awk '/^CONNECT_MS /{print $2}')"
    [[ -n "$ms" ]] && echo "$ms"
    sleep 0.3
  done | median
}

"$LAB" up "$P" >/dev/null
start_relay
echo "== connect time, ConnectTo to OnConnected (median of $RUNS)"
asked="$(start_asked b)"
direct_ms="$(connect_times a "$asked")"
echo "direct        ${direct_ms} ms"

# Data over the direct path, and the bare UDP limit through a port forward on router B.
data() { # asker-ns asked-log -> "rtt throughput"
  local out
  out="$(inns "$1" timeout 60 "$BIN/kelvo-cli" --relay 100.64.0.1 --tcp-ports 8443 \
          --connect "$(last_id "$2")" --send-bytes "$BYTES" | grep -E '^(RTT|THROUGHPUT) ')"
  echo "$(field "$(grep RTT <<<"$out")" RTT) $(field "$(grep THROUGHPUT <<<"$out")" THROUGHPUT)"
}
read -r direct_rtt direct_tp <<<"$(data a "$asked")"

"$LAB" forward-udp "$P" rb 40000 10.2.0.2
inns b "$BIN/udp-probe" serve 40000 &
PIDS+=($!)
sleep 0.3
bare="$(inns a timeout 60 "$BIN/udp-probe" measure 100.64.0.3 40000 "$BYTES" 20)"
bare_rtt="$(field "$(grep RTT <<<"$bare")" RTT)"
bare_tp="$(field "$(grep THROUGHPUT <<<"$bare")" THROUGHPUT)"

# Relayed: router A maps every flow to a new port.
"$LAB" symmetric "$P" ra
relay_ms="$(connect_times a "$asked")"
echo "relayed       ${relay_ms} ms (direct punching alone runs for the first 2.8 s by design)"
read -r relay_rtt relay_tp <<<"$(data a "$asked")"

# TCP: router A drops UDP to the relay's port, so the asker registers over TCP 8443 first.
"$LAB" block-udp-to "$P" ra 47800
tcp_ms="$(connect_times a "$asked")"
echo "TCP fallback  ${tcp_ms} ms (the asker's registration over TCP comes before ConnectTo)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b+0 == 0 || a == "" || a == "-") print "-"; else printf "%.2f", a / b }'; }
echo "== session data ($BYTES bytes), against bare UDP between the same namespaces"
printf '%-14s %10s %12s %12s %14s\n' path "rtt ms" "Mbit/s" "rtt x bare" "thru x bare"
printf '%-14s %10s %12s %12s %14s\n' "bare UDP" "$bare_rtt" "$bare_tp" 1.00 1.00
printf '%-14s %10s %12s %12s %14s\n' direct "$direct_rtt" "$direct_tp" "$(ratio "$direct_rtt" "$bare_rtt")" "$(ratio "$direct_tp" "$bare_tp")"
printf '%-14s %10s %12s %12s %14s\n' "via relay" "$relay_rtt" "$relay_tp" "$(ratio "$relay_rtt" "$bare_rtt")" "$(ratio "$relay_tp" "$bare_tp")"
