#!/usr/bin/env bash
# The messenger substitute dies (SIGKILL) while a connection is moving data: both gateways go
# back to not attached, drop their streams and close the local connections on both hosts; once
# it runs again they attach within 15 s and a new transfer is byte-exact.
#
# usage: messenger_kill_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=fault
fault_test=messenger-sigkill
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
ma=$(e2e_lines "$gw_out_a")
mb=$(e2e_lines "$gw_out_b")
killed_at=$SECONDS
kill_hard "$sim_pid"
e2e_log "skypesim killed"

if e2e_wait 30 "alice detached" e2e_log_has "$gw_out_a" "$ma" "$DETACHED" &&
  e2e_wait 30 "bob detached" e2e_log_has "$gw_out_b" "$mb" "$DETACHED"; then
  fault_pass "both gateways report not attached after the messenger is killed" \
    "within $((SECONDS - killed_at)) s"
else
  fault_check_fail "both gateways report not attached after the messenger is killed"
fi
if wait_gate_closed 30; then
  fault_pass "the client side drops its stream and stops listening"
else
  fault_check_fail "the client side drops its stream and stops listening" "still listening"
fi
if e2e_wait 30 "the held connection to end" bash -c "! kill -0 $hold_pid 2>/dev/null"; then
  r=$(tail -n 1 "$e2e_dir/hold.out")
  if [ "$(json_field "$r" ok)" = True ]; then
    fault_pass "the local connection in A is closed, not left hanging" "$(json_field "$r" how)"
  else
    fault_check_fail "the local connection in A is closed, not left hanging" "$(json_field "$r" how)"
  fi
else
  fault_check_fail "the local connection in A is closed, not left hanging" "open after 30 s"
fi
e2e_forget "$hold_pid"
# The service in B saw its half of the held connection end early.
if e2e_wait 30 "the service's connection in B to end" grep -q '"index": 0' "$service_out"; then
  r=$(grep '"index": 0' "$service_out" | tail -n 1)
  if [ "$(json_field "$r" ok)" = False ]; then
    fault_pass "the connection to the service in B is closed" \
      "$(json_field "$r" received_error | cut -c 1-80)"
  else
    fault_check_fail "the connection to the service in B is closed" "it completed: $r"
  fi
else
  fault_check_fail "the connection to the service in B is closed" "still open after 30 s"
fi

ma=$(e2e_lines "$gw_out_a")
mb=$(e2e_lines "$gw_out_b")
restart_at=$SECONDS
start_skypesim || fault_die "skypesim did not start again"
if wait_attached "$gw_out_a" "$ma" 15 && wait_attached "$gw_out_b" "$mb" 15; then
  fault_pass "both gateways attach again within 15 s of the restart" \
    "after $((SECONDS - restart_at)) s"
else
  fault_check_fail "both gateways attach again within 15 s of the restart"
fi
if wait_gate_open 60; then
  check_transfer "after the restart a new transfer is byte-exact" 1048576
else
  fault_check_fail "after the restart the gate opens again"
fi

e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
fault_finish
