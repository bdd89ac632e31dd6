#!/usr/bin/env bash
# The service in host B refuses, then hangs up at once, then accepts: each failed connection in
# host A is closed promptly and the next one works.
#
# usage: refused_service_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=fault
fault_test=service-refuses-then-accepts
# shellcheck source=faults_lib.sh
. "$(dirname "$0")/faults_lib.sh"

PROMPT_SECONDS=10

# expect_closed CHECK: a connection in A must end within PROMPT_SECONDS.
expect_closed() {
  local check=$1 r
  r=$(fault_in "$NS_A" "${FT[@]}" --timeout "$PROMPT_SECONDS" --deadline 60 hold --size 0)
  echo "  $r"
  if [ "$(json_field "$r" ok)" = True ]; then
    fault_pass "$check" "$(json_field "$r" how) after $(json_field "$r" seconds) s"
  else
    fault_check_fail "$check" "$(json_field "$r" how)"
  fi
}

fault_two_hosts
fault_not_listening "$NS_B" 2401 || fault_die "something listens on 2401 in B already"
expect_closed "with nothing listening in B the connection in A is closed promptly"
expect_closed "a second refused connection is closed promptly too"
wait_gate_open 30 || fault_check_fail "the gate stays open after refused connections"

start_service --close-first 1
expect_closed "a service that accepts and hangs up at once: the connection in A is closed"
check_transfer "the next connection, with the service accepting, works" 1048576
stop_service

expect_closed "the service gone again: the connection in A is closed promptly"
start_service
check_transfer "the service back: the next connection works" 1048576

e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
fault_finish
