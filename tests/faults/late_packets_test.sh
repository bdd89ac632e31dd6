#!/usr/bin/env bash
# A slow messenger (400 ms latency) and a service in host B that hangs up in the middle of an
# upload: packets for the ended connection are still on their way in both directions. The
# local connection in A must be closed, and the next three connections must all work: nothing
# left over from the ended connection may block the stream.
#
# usage: late_packets_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=fault
fault_test=late-packets-latency
# shellcheck source=faults_lib.sh
. "$(dirname "$0")/faults_lib.sh"

LATENCY_MS=400

fault_two_hosts
timeout 5 "$skypesim" ctl "$CTL" latency "$LATENCY_MS" >/dev/null ||
  fault_die "skypesim did not take the latency"
start_service --hang-ups 1 --hang-up-after 100000 || fault_die "the service did not start"
mark_a=$(e2e_lines "$gw_out_a")
mark_b=$(e2e_lines "$gw_out_b")

r=$(fault_in "$NS_A" "${FT[@]}" --timeout 30 --deadline 60 hold --size 3000000)
echo "  upload: $r"
if [ "$(json_field "$r" ok)" = True ]; then
  fault_pass "the service hangs up mid-upload: the connection in A is closed" \
    "$(json_field "$r" how) after $(json_field "$r" seconds) s, messenger latency $LATENCY_MS ms"
else
  fault_check_fail "the service hangs up mid-upload: the connection in A is closed" \
    "$(json_field "$r" how)"
fi

begin=$SECONDS
r=$(run_client --timeout 30 --deadline 120 run --count 3 --size 20000 --first-index 2000)
echo "  client: $r"
if [ "$(json_field "$r" ok)" = True ] && [ "$(json_field "$r" connections)" = 3 ]; then
  fault_pass "the next three connections all work" \
    "3 x 20000 bytes each way, byte-exact, in $((SECONDS - begin)) s"
else
  fault_check_fail "the next three connections all work" \
    "$(json_field "$r" failed) of $(json_field "$r" connections) failed: $(json_field "$r" failures | cut -c 1-200)"
fi

count_after() { tail -n "+$(($2 + 1))" "$1" | grep -cF -- "$3"; }
fault_record INFO "what the two sides did with the ended connection's packets" \
  "A dropped $(count_after "$gw_out_a" "$mark_a" "未送信の") unsent batch(es); B dropped $(count_after "$gw_out_b" "$mark_b" "main data for an ended connection dropped") late data packet(s) and emptied $(count_after "$gw_out_b" "$mark_b" "receive queue emptied") queue(s)"

e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
fault_finish
