#!/usr/bin/env bash
# The client-mode listener is for programs on this machine only: with host A given a second
# address on a link to a third host C, a program in C (and one in A) that tries A's link address,
# or another loopback address, is refused; 127.0.0.1 carries the tunnel. Traffic stays inside
# this test's namespaces.
#
# usage: listener_address_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=hostile
fault_test=listener-address
# shellcheck source=../faults/faults_lib.sh
. "$(dirname "$0")/../faults/faults_lib.sh"

fault_two_hosts
NS_C=C
fault_ns_create "$NS_C" || fault_die "cannot make host C ($e2e_host_mode)"
ADDR_A=10.251.7.1
ADDR_C=10.251.7.2
if ! e2e_host_link "$NS_A" veth-a "$NS_C" veth-c; then
  [ "$e2e_host_mode" != userns-per-host ] || fault_skipped "hosts in user namespaces of their own cannot be linked"
  fault_die "cannot link host A to host C"
fi
fault_in "$NS_A" ip addr add "$ADDR_A/30" dev veth-a
fault_in "$NS_C" ip addr add "$ADDR_C/30" dev veth-c
fault_in "$NS_A" ip link set veth-a up
fault_in "$NS_C" ip link set veth-c up
# probe NS ADDRESS [PORT]: prints how a connect to ADDRESS:PORT (2401) from NS ends.
probe() {
  fault_in "$1" "$PY" - "$2" "${3:-2401}" <<'PYEOF'
import socket, sys
s = socket.socket()
s.settimeout(5)
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
    print("connected")
except ConnectionRefusedError:
    print("refused")
except OSError as err:
    print("error: %s" % err)
PYEOF
}

# The link itself works: a listener of our own at A's link address is reachable from C.
e2e_start control "${e2e_host_A[@]}" "$PY" -c 'import socket, time
s = socket.socket(); s.bind(("'"$ADDR_A"'", 2402)); s.listen(1); s.settimeout(30)
try:
    s.accept()
except OSError:
    pass'
e2e_wait 10 "the control listener" fault_listening "$NS_A" 2402 || fault_die "no control listener"
if [ "$(probe "$NS_C" "$ADDR_A" 2402)" = connected ]; then
  fault_pass "host C reaches host A's link address (a control listener there accepts)"
else
  fault_die "host C cannot reach host A's link address"
fi

bound=$(fault_in "$NS_A" ss -Hltn "sport = :2401" | awk '{print $4}' | sort -u | tr '\n' ' ')
if [ "$bound" = "127.0.0.1:2401 " ]; then
  fault_pass "the client-mode listener is bound to 127.0.0.1 only" "ss: $bound"
else
  fault_check_fail "the client-mode listener is bound to 127.0.0.1 only" "ss: $bound"
fi

start_service
for case in "C:$NS_C:$ADDR_A:a program in host C, at host A's link address" \
  "A:$NS_A:$ADDR_A:a program in host A, at its own link address" \
  "A:$NS_A:127.0.0.2:a program in host A, at another loopback address"; do
  IFS=: read -r _ ns address what <<<"$case"
  how=$(probe "$ns" "$address")
  if [ "$how" = refused ]; then
    fault_pass "$what ($address) cannot reach the listener" "connect refused"
  else
    fault_check_fail "$what ($address) cannot reach the listener" "$how"
  fi
done
check_transfer "a program in host A at 127.0.0.1 goes through the tunnel" 1048576
# Nothing reached the service but that one connection.
e2e_wait 15 "the service to report" grep -q '"role": "serve"' "$service_out"
served=$(grep -c '"role": "serve"' "$service_out")
if [ "$served" -eq 1 ]; then
  fault_pass "the service in B saw only the connection from 127.0.0.1"
else
  fault_check_fail "the service in B saw only the connection from 127.0.0.1" "$served connections"
fi

e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
fault_finish
