#!/usr/bin/env bash
# A contact that is not in the server side's list floods it with stream attempts for
# PONTRA_FLOOD_SECONDS (default 30) at PONTRA_FLOOD_RATE attempts a second (default 450, the rate
# seen in the field; 0: as fast as the messenger takes them), with the event log on.
# Meanwhile and afterwards the accepted contact's connections must be carried within a second,
# the flooded gateway's memory must stay flat, the refusals must fold into a few log lines, and
# the log must still hold the accepted stream's own line.
#
# usage: refusal_flood_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=fault
fault_test=refusal-flood
# shellcheck source=faults_lib.sh
. "$(dirname "$0")/faults_lib.sh"
CLIENT=("$PY" "$fault_here/messenger_client.py")
seconds=${PONTRA_FLOOD_SECONDS:-30}
rate=${PONTRA_FLOOD_RATE:-450}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "PONTRA_FLOOD_SECONDS takes whole seconds" >&2; exit 2; }
[[ $rate =~ ^[0-9]+$ ]] || { echo "PONTRA_FLOOD_RATE takes whole attempts a second" >&2; exit 2; }
# Bounds of the checks: a connection of the accepted contact, and growth of resident memory.
max_connect_ms=1000
max_growth_kb=8192

fault_hosts
# The probe connects for the whole flood, and every connection writes its lines to the event log:
# at the default pace it makes so many that the log turns over and drops the line this test looks
# for. At pace 1 each connection takes its ticks, as the check's bounds were set for.
sed -i 's/^\[SYSTEM\]$/[SYSTEM]\nPACKETSPERTICK=1/' "$GW_A/PontraForCVS.ini" "$GW_B/PontraForCVS.ini"
DESK_M="$e2e_dir/mallory"
install -d -m 700 "$DESK_M"
# mallory knows bob; bob's list does not name mallory.
cat >>"$e2e_dir/skypesim.ini" <<EOF

[user mallory]
desktop = $DESK_M
presence = ONLINE
attach = success
contacts = bob
EOF
start_skypesim || fault_die "skypesim did not start"
start_gateway bob
start_gateway alice
wait_attached "$gw_out_a" 0 60 || fault_die "alice's gateway did not attach"
wait_attached "$gw_out_b" 0 60 || fault_die "bob's gateway did not attach"
wait_gate_open 60 || fault_die "alice's gate did not open"
start_service || fault_die "the service did not start"
check_transfer "before the flood a transfer is byte-exact" 102400

rss_of() { json_field "$(fault_in "$NS_B" "${FT[@]}" figures --settle "$gw_b")" "$gw_b.rss_kb"; }
rss_before=$(rss_of)
# Small connections one after another: each one's time is what the accepted contact waits.
probe() {
  run_client --timeout 20 --deadline $((seconds + 120)) run "$@" --size 100 \
    --watch "bob=$gw_b"
}

e2e_start flood "${CLIENT[@]}" --desktop "$DESK_M" flood --target bob --seconds "$seconds" \
  --rate "$rate"
flood_pid=$e2e_last_pid
sleep 1
during=$(probe --minutes "$(awk -v s="$seconds" 'BEGIN { print (s - 3) / 60 }')" --first-index 2000)
echo "  during: ${during:0:600}"
e2e_wait $((seconds + 60)) "the flood to end" bash -c "! kill -0 $flood_pid 2>/dev/null"
wait "$flood_pid" 2>/dev/null
e2e_forget "$flood_pid"
flood=$(tail -n 1 "$e2e_dir/flood.out")
echo "  flood: $flood"
[ "$(json_field "$flood" ok)" = True ] || fault_die "the flood did not run: $flood"
attempts=$(json_field "$flood" taken)
fault_record INFO "stream attempts of a contact not in the list" \
  "$attempts taken by the messenger in $(json_field "$flood" seconds) s (rate asked: ${rate}/s, 0 = unbounded)"

after=$(probe --count 20 --first-index 5000)
echo "  after: ${after:0:600}"
for phase in during after; do
  r=${!phase}
  max=$(json_field "$r" connection_ms.max)
  detail="$(json_field "$r" connections) connections, median $(json_field "$r" connection_ms.median) ms, longest $max ms"
  if [ "$(json_field "$r" ok)" = True ] && [ -n "$max" ] &&
    awk -v m="$max" -v b="$max_connect_ms" 'BEGIN { exit !(m < b) }'; then
    fault_pass "the accepted contact's connections $phase the flood are carried within a second" \
      "$detail"
  else
    fault_check_fail "the accepted contact's connections $phase the flood are carried within a second" \
      "$detail; $(json_field "$r" failures | cut -c 1-200)"
  fi
done

rss_after=$(rss_of)
rss_peak=$(json_field "$during" watch.bob.peak.rss_kb)
detail="resident memory $rss_before kB before, peak $rss_peak kB during, $rss_after kB after"
if [ -n "$rss_before" ] && [ -n "$rss_after" ] && [ -n "$rss_peak" ] &&
  [ $((rss_peak - rss_before)) -le "$max_growth_kb" ] &&
  [ $((rss_after - rss_before)) -le "$max_growth_kb" ]; then
  fault_pass "the flooded gateway's memory stays flat" "$detail"
else
  fault_check_fail "the flooded gateway's memory stays flat" "$detail (bound +$max_growth_kb kB)"
fi

logs=("$GW_B"/LOG*.log)
refusals=$(cat "${logs[@]}" 2>/dev/null | grep -c "mallory と.*(拒否）")
lines=$(cat "${logs[@]}" 2>/dev/null | wc -l)
if [ "$refusals" -ge 1 ] && [ "$refusals" -le $((seconds / 5 + 5)) ]; then
  fault_pass "the refusals fold into a few event-log lines with a count" \
    "$refusals refusal lines for $attempts attempts, $lines lines in the log; last: $(grep -h "mallory と" "${logs[@]}" | tail -n 1 | cut -c 1-160)"
else
  fault_check_fail "the refusals fold into a few event-log lines with a count" \
    "$refusals refusal lines for $attempts attempts, $lines lines in the log"
fi
if grep -qh "alice と　ID=[0-9]* で接続" "${logs[@]}" 2>/dev/null; then
  fault_pass "the event log still holds the accepted stream's line"
else
  fault_check_fail "the event log still holds the accepted stream's line" "$lines lines in the log"
fi

check_transfer "after the flood a transfer is byte-exact" 102400
e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
fault_finish
