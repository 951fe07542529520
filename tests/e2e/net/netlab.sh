#!/usr/bin/env bash
# A small NAT laboratory in Linux network namespaces (needs root):
#
#   PREFIX-pub   the "internet": bridge br0 with the relay's address 100.64.0.1/24
#   PREFIX-ra    router A: wan 100.64.0.2 on br0, LAN bridge 10.1.0.1/24, MASQUERADE
#   PREFIX-rb    router B: wan 100.64.0.3 on br0, LAN bridge 10.2.0.1/24, MASQUERADE
#   PREFIX-a     client A 10.1.0.2 behind router A
#   PREFIX-b     client B 10.2.0.2 behind router B
#   PREFIX-b2    client B2 10.2.0.3 behind router B (same LAN as B)
#
# Routers drop UDP addressed to themselves, so an early punch from outside never becomes a
# connection-tracking entry that would push the router's own mapping onto another port.
#
# usage: netlab.sh up PREFIX
#        netlab.sh down PREFIX
#        netlab.sh symmetric PREFIX ra|rb          (MASQUERADE --random-fully)
#        netlab.sh block-udp-to PREFIX ra|rb PORT  (drop forwarded UDP to that port)
#        netlab.sh netem PREFIX ra|rb ARGS...      (tc netem on the router's wan)
#        netlab.sh lossy PREFIX ra|rb              (50 ms delay and 5% loss with netem; where
#                                                   the kernel has no netem, 5% loss each way
#                                                   with the iptables statistic match)
#        netlab.sh forward-udp PREFIX rb PORT IP   (a port forward for bare UDP measurements)
#        netlab.sh sweep                           (remove labs of processes that are gone)
set -euo pipefail

cmd="${1:-}"
prefix="${2:-}"

ns() { echo "$prefix-$1"; }
inns() { local n="$1"; shift; ip netns exec "$(ns "$n")" "$@"; }

up() {
  for n in pub ra rb a b b2; do
    ip netns add "$(ns "$n")"
    ip -n "$(ns "$n")" link set lo up
  done
  ip -n "$(ns pub)" link add br0 type bridge
  ip -n "$(ns pub)" addr add 100.64.0.1/24 dev br0
  ip -n "$(ns pub)" link set br0 up

  local i=2
  for r in ra rb; do
    local lan="10.$((i - 1)).0"
    ip -n "$(ns "$r")" link add wan type veth peer name "v$r" netns "$(ns pub)"
    ip -n "$(ns pub)" link set "v$r" master br0
    ip -n "$(ns pub)" link set "v$r" up
    ip -n "$(ns "$r")" addr add "100.64.0.$i/24" dev wan
    ip -n "$(ns "$r")" link set wan up
    ip -n "$(ns "$r")" link add lan type bridge
    ip -n "$(ns "$r")" addr add "$lan.1/24" dev lan
    ip -n "$(ns "$r")" link set lan up
    inns "$r" sysctl -qw net.ipv4.ip_forward=1
    inns "$r" iptables -t nat -A POSTROUTING -o wan -j MASQUERADE
    inns "$r" iptables -A INPUT -i wan -p udp -j DROP
    i=$((i + 1))
  done

  attach() { # client router address
    local c="$1" r="$2" addr="$3" gw="$4"
    ip -n "$(ns "$c")" link add eth0 type veth peer name "c$c" netns "$(ns "$r")"
    ip -n "$(ns "$r")" link set "c$c" master lan
    ip -n "$(ns "$r")" link set "c$c" up
    ip -n "$(ns "$c")" addr add "$addr/24" dev eth0
    ip -n "$(ns "$c")" link set eth0 up
    ip -n "$(ns "$c")" route add default via "$gw"
  }
  attach a ra 10.1.0.2 10.1.0.1
  attach b rb 10.2.0.2 10.2.0.1
  attach b2 rb 10.2.0.3 10.2.0.1
}

down() {
  for n in a b b2 ra rb pub; do
    if ip netns pids "$(ns "$n")" >/dev/null 2>&1; then
      for p in $(ip netns pids "$(ns "$n")" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    fi
    ip netns del "$(ns "$n")" 2>/dev/null || true
  done
}

case "$cmd" in
  up)
    [[ -n "$prefix" ]] || { echo "netlab.sh: no prefix" >&2; exit 2; }
    down
    if ! up; then down; exit 1; fi
    ;;
  down)
    [[ -n "$prefix" ]] || { echo "netlab.sh: no prefix" >&2; exit 2; }
    down
    ;;
  symmetric)
    inns "$3" iptables -t nat -R POSTROUTING 1 -o wan -j MASQUERADE --random-fully
    ;;
  block-udp-to)
    inns "$3" iptables -I FORWARD -o wan -p udp --dport "$4" -j DROP
    ;;
  netem)
    r="$3"; shift 3
    inns "$r" tc qdisc replace dev wan root netem "$@"
    ;;
  lossy)
    if inns "$3" tc qdisc replace dev wan root netem delay 50ms loss 5% 2>/dev/null; then
      echo "netem"
    else
      inns "$3" iptables -I FORWARD -m statistic --mode random --probability 0.05 -j DROP
      inns "$3" iptables -I FORWARD -m statistic --mode random --probability 0.05 -j DROP
      echo "iptables-loss"
    fi
    ;;
  forward-udp)
    inns "$3" iptables -t nat -A PREROUTING -i wan -p udp --dport "$4" -j DNAT --to-destination "$5:$4"
    ;;
  sweep)
    # Labs are named kn<pid>x...; remove those whose process no longer runs.
    for n in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^kn[0-9]+x' || true); do
      pid="${n#kn}"; pid="${pid%%x*}"
      if ! kill -0 "$pid" 2>/dev/null; then ip netns del "$n" 2>/dev/null || true; fi
    done
    ;;
  *)
    sed -n '2,25p' "$0"
    exit 2
    ;;
esac
