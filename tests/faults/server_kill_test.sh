#!/usr/bin/env bash
# The server-side gateway dies (SIGKILL) while a connection is moving data: the client side's
# local connection is closed, not left hanging, and its gate closes; once the server side runs
# again a new connection works.
#
# usage: server_kill_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=fault
fault_test=server-gateway-sigkill
# shellcheck source=faults_lib.sh
. "$(dirname "$0")/faults_lib.sh"

fault_two_hosts
start_service
check_transfer "a transfer before the fault is byte-exact" 1048576

ready="$e2e_dir/hold.ready"
e2e_start hold "${e2e_host_A[@]}" "${FT[@]}" --timeout 60 --deadline 120 hold --size 262144 \
  --ready "$ready"
hold_pid=$e2e_last_pid
e2e_wait 30 "the held transfer to be under way" test -s "$ready" ||
  fault_die "the held transfer did not start"
sleep 0.5
killed_at=$SECONDS
kill_hard "$gw_b"
e2e_log "bob's gateway killed"

if e2e_wait 30 "the held connection to end" bash -c "! kill -0 $hold_pid 2>/dev/null"; then
  r=$(tail -n 1 "$e2e_dir/hold.out")
  if [ "$(json_field "$r" ok)" = True ]; then
    fault_pass "the client side's local connection is closed, not left hanging" \
      "$(json_field "$r" how) after $((SECONDS - killed_at)) s"
  else
    fault_check_fail "the client side's local connection is closed, not left hanging" \
      "$(json_field "$r" how)"
  fi
else
  fault_check_fail "the client side's local connection is closed, not left hanging" \
    "open 30 s after the kill"
fi
e2e_forget "$hold_pid"
if wait_gate_closed 30; then
  fault_pass "the client side's gate closes" "within $((SECONDS - killed_at)) s"
else
  fault_check_fail "the client side's gate closes" "still listening 30 s after the kill"
fi
e2e_alive "$gw_a" || fault_check_fail "the client-side gateway keeps running"


start_gateway bob
if wait_attached "$gw_out_b" 0 60; then
  fault_pass "the restarted server side attaches"
else
  fault_check_fail "the restarted server side attaches"
fi
if wait_gate_open 60; then
  check_transfer "after the restart a new connection works" 1048576
else
  fault_check_fail "after the restart the client side's gate opens again"
fi

e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
fault_finish
