#!/usr/bin/env bash
# A gate that comes back, over XMPP (one Prosody in host C, streams in band): alice (host A,
# client mode) opens her gate to bob (host B, server mode) once with pontractl open --wait. Bob's
# gateway restarts beside his running messenger: alice's gate opens again by itself and carries
# data. Then both gateways are restarted at once beside the running messengers, a few times:
# each time the gate opens and carries every byte, never an open gate that carries nothing.
# Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: xmpp_gate_test.sh --messenger PATH --gateway PATH --pontractl PATH [--rounds N]
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xmpp_lib.sh
. "$here/xmpp_lib.sh"

rounds=2
while [ $# -gt 0 ]; do
  case $1 in
    --messenger) XM=$2; shift 2 ;;
    --gateway) GATEWAY=$2; shift 2 ;;
    --pontractl) PONTRACTL=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$XM" ] || { echo "--messenger must name the xmppmessenger program" >&2; exit 2; }
[ -x "$GATEWAY" ] || { echo "--gateway must name pontra-headless" >&2; exit 2; }
[ -x "$PONTRACTL" ] || { echo "--pontractl must name an executable" >&2; exit 2; }
[[ $rounds =~ ^[1-9]$ ]] || { echo "--rounds takes 1 to 9" >&2; exit 2; }

xl_require
e2e_init
xl_layout_one
xm_pair BYTESTREAMS=ibb -- BYTESTREAMS=ibb || e2e_die "the messengers did not sign in and see each other"

# transfer NAME: 256 KB each way at once, byte-exact.
transfer() {
  local size=262144 client server
  xl_service "duplex-$1" "${TOOL[@]}" --timeout 30 --deadline 60 serve-duplex --size "$size" \
    --count 1 || return 1
  client=$(xl_in A "${TOOL[@]}" --timeout 30 --deadline 60 duplex --size "$size" 2>&1 | tail -n 1)
  e2e_wait 30 "the duplex service to report" test -s "$service_out"
  server=$(tail -n 1 "$service_out")
  xl_service_stop
  [ "$(json_field "$client" ok)" = True ] && [ "$(json_field "$server" ok)" = True ] && return 0
  e2e_log "transfer $1: client $client, server $server"
  return 1
}
open_gate() {  # the person's open, as another program asks it
  local out
  out=$(timeout 70 "$PONTRACTL" open --desktop "$e2e_dir/desk-alice" --wait 60 2>&1)
  [ "$out" = "gate open: $BOB" ] && return 0
  e2e_log "open: $out"
  return 1
}
stop_gateway() {  # WHO
  e2e_stop_pid "${gw_pid[$1]}"
  e2e_forget "${gw_pid[$1]}"
}

gw_start bob server
gw_start alice client
gw_attached alice 0 60 && gw_attached bob 0 60 || e2e_die "a gateway did not attach"
open_gate && transfer first && pass "alice opens her gate once and it carries data" ||
  e2e_die "the first open or transfer failed"

stop_gateway bob
gw_closed 30 || check_fail "alice's gate stayed open without bob's gateway"
started=$SECONDS
gw_start bob server
if e2e_wait 60 "alice listening again" e2e_listening A 2401 && transfer far; then
  pass "bob's gateway restarted: alice's gate opened again by itself after $((SECONDS - started)) s and carries data"
else
  check_fail "bob's gateway restarted: alice's gate did not come back with data within 60 s"
fi

ok_rounds=0
for ((round = 1; round <= rounds; round++)); do
  kill -TERM "${gw_pid[alice]}" "${gw_pid[bob]}" 2>/dev/null
  stop_gateway alice
  stop_gateway bob
  gw_start alice client
  gw_start bob server
  if open_gate && transfer "restart-$round"; then
    ok_rounds=$((ok_rounds + 1))
  else
    e2e_log "round $round: no gate that carries data"
  fi
done
if [ "$ok_rounds" -eq "$rounds" ]; then
  pass "both gateways restarted at once $rounds times: each time the gate opened and carried every byte"
else
  check_fail "both gateways restarted at once: $ok_rounds of $rounds rounds carried their data"
fi

xl_summary "a gate that comes back, over XMPP"
