#!/usr/bin/env bash
# Two API clients on bob's desktop stop reading: they attach, then only post commands and
# discover again, as clients whose reading is stuck, while bob's contacts change presence ten
# times a second (a notification for every client). For PONTRA_STALL_SECONDS (default 8) the
# accepted contact's connections must be carried within a second, both gateways must stay
# attached, and the messenger must detach the clients that do not read, with a line saying so.
#
# usage: stalled_client_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=hostile
fault_test=stalled-api-client
# shellcheck source=../faults/faults_lib.sh
. "$(dirname "$0")/../faults/faults_lib.sh"
CLIENT=("$PY" "$fault_here/messenger_client.py")
seconds=${PONTRA_STALL_SECONDS:-8}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "PONTRA_STALL_SECONDS takes whole seconds" >&2; exit 2; }

fault_two_hosts
start_service || fault_die "the service did not start"
check_transfer "before the stall a transfer is byte-exact" 102400

detached_before=$(($(grep -c "$DETACHED" "$gw_out_a") + $(grep -c "$DETACHED" "$gw_out_b")))
stalled=()
for n in 1 2; do
  e2e_start "stalled-$n" "${CLIENT[@]}" --desktop "$DESK_B" stall --seconds "$seconds" --rate 0 \
    --rediscover 0.5
  stalled+=("$e2e_last_pid")
done
# A notification for every client of bob's, ten times a second.
(
  end=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end" ]; do
    for p in AWAY ONLINE; do
      timeout 5 "$skypesim" ctl "$CTL" contact bob alice "$p" >/dev/null 2>&1
      sleep 0.05
    done
  done
) &
toggles=$!
sleep 1
during=$(run_client --timeout 20 --deadline $((seconds + 60)) run --size 100 --first-index 2000 \
  --minutes "$(awk -v s="$seconds" 'BEGIN { print (s - 2) / 60 }')")
echo "  during: ${during:0:400}"
for pid in "${stalled[@]}"; do
  e2e_wait $((seconds + 30)) "the stalled client to end" bash -c "! kill -0 $pid 2>/dev/null"
  wait "$pid" 2>/dev/null
  e2e_forget "$pid"
done
wait "$toggles" 2>/dev/null
posted=0
for n in 1 2; do
  r=$(tail -n 1 "$e2e_dir/stalled-$n.out")
  posted=$((posted + $(json_field "$r" posted)))
done
fault_record INFO "what the stalled clients did" \
  "$posted commands posted by 2 clients in $seconds s, none of their notifications read, discovering again every 0.5 s"

max=$(json_field "$during" connection_ms.max)
detail="$(json_field "$during" connections) connections, median $(json_field "$during" connection_ms.median) ms, longest $max ms"
if [ "$(json_field "$during" ok)" = True ] && [ -n "$max" ] &&
  awk -v m="$max" 'BEGIN { exit !(m < 1000) }'; then
  fault_pass "the accepted contact's connections are carried within a second meanwhile" "$detail"
else
  fault_check_fail "the accepted contact's connections are carried within a second meanwhile" \
    "$detail; $(json_field "$during" failures | cut -c 1-200)"
fi

detached_after=$(($(grep -c "$DETACHED" "$gw_out_a") + $(grep -c "$DETACHED" "$gw_out_b")))
if [ "$detached_after" -eq "$detached_before" ] && e2e_alive "$gw_a" && e2e_alive "$gw_b"; then
  fault_pass "both gateways stay attached" "no detach in their traces"
else
  fault_check_fail "both gateways stay attached" \
    "$((detached_after - detached_before)) detach(es) in their traces"
fi

sim_out="$e2e_dir/skypesim-$sim_runs.out"
lines=$(grep -c "does not read" "$sim_out")
if [ "$lines" -ge 1 ]; then
  fault_pass "the messenger detaches the clients that do not read, with a line" \
    "$lines times; $(grep -m 1 "does not read" "$sim_out" | cut -c 1-160)"
else
  fault_check_fail "the messenger detaches the clients that do not read, with a line" \
    "no such line in its output"
fi

check_transfer "after the stall a transfer is byte-exact" 102400
stop_gateways "$gw_a" "$gw_b"
fault_finish
