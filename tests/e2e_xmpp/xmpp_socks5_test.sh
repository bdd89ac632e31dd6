#!/usr/bin/env bash
# End-to-end test of the SOCKS5 bytestreams: one Prosody in host C with Debian's bandwidth
# limits (10 kB/s per client) and its proxy65, alice's messenger and client gateway in A, bob's
# in B. Each case starts both messengers afresh with its BYTESTREAMS:
#   proxy     via proxy65, found by service discovery: 3 MB each way at once byte-exact, with
#             each direction's share of the gateways' ceiling;
#   direct    bob connects to alice's own streamhost (C routes between A and B): the same;
#   fallback  the default order with the proxy unreachable and A and B cut off from each other
#             by nftables in C: the stream goes in band and still carries its bytes;
#   flip      direct, through a relay in C (nftables sends bob's connection there) that flips
#             one bit of what alice sends: bob's messenger ends the stream with a log line and
#             the transfer does not complete.
# Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: xmpp_socks5_test.sh --messenger PATH --gateway PATH --pontractl PATH [--cases LIST]
#   --cases  a comma list of proxy, direct, fallback, flip (default: all)
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xmpp_lib.sh
. "$here/xmpp_lib.sh"

cases="proxy,direct,fallback,flip"
while [ $# -gt 0 ]; do
  case $1 in
    --messenger) XM=$2; shift 2 ;;
    --gateway) GATEWAY=$2; shift 2 ;;
    --pontractl) PONTRACTL=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$XM" ] || { echo "--messenger must name the xmppmessenger program" >&2; exit 2; }
[ -x "$GATEWAY" ] || { echo "--gateway must name an executable" >&2; exit 2; }
[ -x "$PONTRACTL" ] || { echo "--pontractl must name an executable" >&2; exit 2; }
for c in ${cases//,/ }; do
  case $c in proxy|direct|fallback|flip) ;; *) echo "unknown case: $c" >&2; exit 2 ;; esac
done

xl_require
e2e_init
xl_layout_one limits=debian
pass "hosts, links, DNS, CA and a server with Debian's limits and proxy65 for $ALICE and $BOB"

# start_pair KEYS...: both messengers with KEYS, both gateways, alice's gate open (with
# NOOPEN=1 not yet: the gate's opening makes the stream).
start_pair() {
  xm_pair "$@" -- "$@" || { check_fail "the messengers did not sign in and see each other"; return 1; }
  gw_start bob server
  gw_start alice client
  gw_attached alice 0 60 && gw_attached bob 0 60 ||
    { check_fail "the gateways did not attach"; return 1; }
  [ "${NOOPEN:-0}" = 1 ] && return 0
  gw_open 60 || { check_fail "alice's gate did not open"; return 1; }
}

stop_pair() {
  gw_stop_all
  xm_stop alice
  xm_stop bob
  gw_pid=()
}

# transport_is WHO TEXT: WHO's messenger logged a stream carried over TEXT.
transport_is() {
  e2e_wait 30 "a stream over $2 in $1's log" grep -qF "over $2" "${xm_err[$1]}"
}

# The first connection through the gate opens the stream; its transport is in both logs.
check_transport() {
  local label=$1 text=$2 who
  for who in alice bob; do
    if transport_is "$who" "$text"; then
      pass "$label: $who's messenger logs the stream over $text"
    else
      grep -F 'bytestream' "${xm_err[$who]}" | tail -n 5
      check_fail "$label: no stream over $text in $who's log"
    fi
  done
}

case_proxy() {
  start_pair BYTESTREAMS=proxy || return
  step_duplex "SOCKS5 via proxy65: 3 MB each way at once is byte-exact" 3145728
  check_transport proxy "socks5 proxy proxy.$DOMAIN_A"
  stop_pair
}

case_direct() {
  start_pair BYTESTREAMS=direct || return
  step_duplex "SOCKS5 direct: 3 MB each way at once is byte-exact" 3145728
  check_transport direct "socks5 direct 10.77.1.2:"
  stop_pair
}

case_fallback() {
  # Nothing between A and B, and nobody reaches the proxy.
  xl_in C nft -f - <<NFT || { check_fail "nftables in C"; return; }
table inet pontra_s5b {
  chain between { type filter hook forward priority -10; policy accept;
    ip saddr 10.77.1.0/24 ip daddr 10.77.2.0/24 drop; ip saddr 10.77.2.0/24 ip daddr 10.77.1.0/24 drop; }
  chain proxy { type filter hook input priority -10; policy accept; tcp dport $XL_PROXY_PORT drop; }
}
NFT
  local begin=$SECONDS
  start_pair || { xl_in C nft delete table inet pontra_s5b; return; }
  step_duplex "in band after SOCKS5 failed: 40 kB each way at once is byte-exact" 40960
  check_transport fallback "ibb"
  if grep -qF "opening an in-band bytestream" "${xm_err[alice]}"; then
    pass "fallback: alice's messenger tried SOCKS5 first and says it goes in band ($((SECONDS - begin)) s for the whole case)"
  else
    check_fail "fallback: no \"opening an in-band bytestream\" in alice's log"
  fi
  xl_in C nft delete table inet pontra_s5b
  stop_pair
}

case_flip() {
  NOOPEN=1 start_pair BYTESTREAMS=direct || return
  local port
  port=$(sed -n 's/.*direct streamhost on 10\.77\.1\.2:\([0-9]*\).*/\1/p' "${xm_err[alice]}" | tail -n 1)
  [ -n "$port" ] || { check_fail "flip: alice's log names no direct streamhost"; stop_pair; return; }
  xl_start flip-relay C "$PY" "$xl_here/flip_relay.py" --listen 10.77.1.1:7000 \
    --to "10.77.1.2:$port" --offset 200000 --ready "$e2e_dir/flip.ready"
  local relay=$e2e_last_pid
  e2e_wait 10 "the relay" test -s "$e2e_dir/flip.ready" || check_fail "flip: the relay did not start"
  xl_in C nft -f - <<NFT || check_fail "flip: nftables in C"
table ip pontra_flip {
  chain pre { type nat hook prerouting priority -100;
    ip saddr 10.77.2.2 ip daddr 10.77.1.2 tcp dport $port dnat to 10.77.1.1:7000; }
}
NFT
  gw_open 60 || check_fail "flip: alice's gate did not open"
  # B to A: alice's side sends what bob's service reads.
  xl_service sink "${TOOL[@]}" --timeout 30 --deadline 60 serve-slow --size 1048576 --rate 0 \
    --pauses 0 || check_fail "flip: the sink did not start"
  local sender reader
  sender=$(xl_in A "${TOOL[@]}" --timeout 30 --deadline 60 send --size 1048576 2>&1 | tail -n 1)
  e2e_wait 40 "the sink to end" bash -c "! kill -0 $service_pid 2>/dev/null" || true
  reader=$(tail -n 1 "$service_out" 2>/dev/null)
  echo "  sender: $sender"
  echo "  reader: $reader"
  echo "  relay: $(tail -n 1 "$e2e_dir/flip-relay.out")"
  xl_service_stop
  if grep -q '"flipped": true' "$e2e_dir/flip-relay.out" &&
    e2e_wait 20 "bob's log line" grep -qF "refused the stream's data: chunk" "${xm_err[bob]}"; then
    pass "flip: one flipped bit on the TCP ends the stream: $(grep -F "refused the stream's data" "${xm_err[bob]}" | head -n 1 | cut -c 1-200)"
  else
    grep -E 'bytestream|streams ended' "${xm_err[bob]}" | tail -n 5
    check_fail "flip: no flipped chunk refused in bob's log"
  fi
  if [ "$(json_field "$reader" ok)" != True ]; then
    pass "flip: the altered transfer does not complete as if nothing happened"
  else
    check_fail "flip: the reader got a complete transfer through an altered stream"
  fi
  xl_in C nft delete table ip pontra_flip
  e2e_stop_pid "$relay"
  e2e_forget "$relay"
  stop_pair
}

for c in ${cases//,/ }; do
  e2e_log "---- case $c"
  "case_$c"
done
xl_summary "XMPP SOCKS5 bytestreams"
