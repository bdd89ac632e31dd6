#!/usr/bin/env bash
# The peer asks a side that listens to open a connection: bob's gateway runs in client mode
# too, so alice's connect requests reach a listener. Bob must answer NG, keep listening on
# 127.0.0.1:2401 (so that no other local user can take the port and receive the next cvs
# login) and log the refusal; alice's local program is closed promptly.
#
# usage: listener_attack_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=hostile
fault_test=peer-connect-request
# shellcheck source=faults_lib.sh
. "$(dirname "$0")/faults_lib.sh"

ATTEMPTS=5

fault_hosts
sed -i 's/^APPMODE=0/APPMODE=1/' "$GW_B/PontraForCVS.ini"
start_skypesim || fault_die "skypesim did not start"
# Bob only accepts the stream; alice opens it.
e2e_start_gateway gw-bob-1 "${e2e_host_B[@]}" env QB_DESKTOP="$DESK_B" "$gateway" -X473 \
  --config "$GW_B" --desktop "$DESK_B"
gw_b=$e2e_last_pid gw_out_b="$e2e_dir/gw-bob-1.out"
start_gateway alice
wait_attached "$gw_out_a" 0 60 || fault_die "alice's gateway did not attach"
wait_attached "$gw_out_b" 0 60 || fault_die "bob's gateway did not attach"
wait_gate_open 60 || fault_die "alice's gate did not open"
e2e_wait 30 "bob's listener" fault_listening "$NS_B" 2401 ||
  fault_die "bob's side (client mode) does not listen on 2401"

closed=0
for ((i = 1; i <= ATTEMPTS; i++)); do
  r=$(fault_in "$NS_A" "${FT[@]}" --timeout 10 --deadline 30 hold --size 0)
  echo "  attempt $i: $r"
  [ "$(json_field "$r" ok)" = True ] && closed=$((closed + 1))
done
if [ "$closed" -eq "$ATTEMPTS" ]; then
  fault_pass "each connection in A that the listening peer refuses is closed promptly" \
    "$ATTEMPTS of $ATTEMPTS closed"
else
  fault_check_fail "each connection in A that the listening peer refuses is closed promptly" \
    "$closed of $ATTEMPTS closed"
fi

sleep 1
if fault_listening "$NS_B" 2401; then
  fault_pass "bob's side keeps listening on 2401 after $ATTEMPTS connect requests from the peer"
else
  fault_check_fail "bob's side keeps listening on 2401 after $ATTEMPTS connect requests from the peer" \
    "nothing listens on 2401 in B"
fi
bind_try=$(fault_in "$NS_B" "$PY" -c '
import socket
s = socket.socket()
try:
    s.bind(("127.0.0.1", 2401)); s.listen(1); print("bound")
except OSError as e:
    print("refused: %s" % e.strerror)')
if [ "${bind_try%%:*}" = refused ]; then
  fault_pass "another local program cannot take 127.0.0.1:2401 in B" "$bind_try"
else
  fault_check_fail "another local program cannot take 127.0.0.1:2401 in B" "$bind_try"
fi
connected_out=$(grep -cF "クライアントソケットを作成しました" "$gw_out_b")
if [ "$connected_out" -eq 0 ]; then
  fault_pass "bob's side made no connection on the peer's word"
else
  fault_check_fail "bob's side made no connection on the peer's word" \
    "$connected_out outgoing sockets made"
fi

e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
# Written when the gateway stops at the latest: the first refusal in full, the others of its
# 10 s folded into one line that counts them.
refusal_lines=$(cat "$GW_B"/LOG*.log 2>/dev/null | grep -F "TCP connect request refused (listening side)")
refusals=$("$PY" -c 'import re,sys
print(sum(int(m.group(1)) if m else 1 for m in
          (re.search(r", (\d+) more$", l.rstrip("\r\n")) for l in sys.stdin if l.strip())))' \
  <<<"$refusal_lines")
if [ "$refusals" -eq "$ATTEMPTS" ]; then
  fault_pass "bob's event log counts every refused request" \
    "$refusals requests in $(grep -c . <<<"$refusal_lines") lines"
else
  fault_check_fail "bob's event log counts every refused request" \
    "$refusals counted for $ATTEMPTS requests"
fi
fault_finish
