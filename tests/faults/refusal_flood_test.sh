#!/usr/bin/env bash
# A contact that is not in the server side's list floods it with stream attempts for
# PONTRA_FLOOD_SECONDS (default 10) at PONTRA_FLOOD_RATE attempts a second (default 0: as fast as
# the messenger takes them, 32 waiting for their answers at once), writing a packet into every
# stream it opens (so that the server side hears of data waiting in streams it refused), with
# the event log on and both gateways at pace 16. Meanwhile the accepted contact downloads 10 MB
# again and again: each download must take at most 1.5 times as long as without the flood. The
# flooded gateway's memory must grow by 10 MB at most, the messenger must hold a bounded number
# of the flood's streams, the refusals must fold into a few log lines, and afterwards the
# accepted contact's connections must be carried within a second.
#
# usage: refusal_flood_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=fault
fault_test=refusal-flood
# shellcheck source=faults_lib.sh
. "$(dirname "$0")/faults_lib.sh"
CLIENT=("$PY" "$fault_here/messenger_client.py")
seconds=${PONTRA_FLOOD_SECONDS:-10}
rate=${PONTRA_FLOOD_RATE:-0}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "PONTRA_FLOOD_SECONDS takes whole seconds" >&2; exit 2; }
[[ $rate =~ ^[0-9]+$ ]] || { echo "PONTRA_FLOOD_RATE takes whole attempts a second" >&2; exit 2; }
# The aims: growth of resident memory, and how much longer a download may take in the flood.
max_growth_kb=10240
max_slowdown=1.5
download=10485760
# What the messenger may hold of one peer's streams that the gateway has not taken.
max_held_streams=16

fault_hosts
sed -i 's/^EVENTLOG=1$/EVENTLOG=1\nPACKETSPERTICK=16/' "$GW_A/PontraForCVS.ini" "$GW_B/PontraForCVS.ini"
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

rss_of() { json_field "$(fault_in "$NS_B" "${FT[@]}" figures --settle "$1")" "$1.rss_kb"; }
# rss_sampler PID FILE: the resident memory of PID every 0.1 s, one line each, until killed.
rss_sampler() {
  while kill -0 "$1" 2>/dev/null; do
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null
    sleep 0.1
  done >"$2"
}
peak_of() { sort -n "$1" | tail -n 1; }
# downloads ARGS...: 10 MB downloads one after another in host A; prints the summary line.
downloads() { run_client --timeout 60 --deadline $((seconds + 300)) run --up 0 --down "$download" "$@"; }
seconds_of() { awk -v ms="$1" 'BEGIN { printf "%.2f", ms / 1000 }'; }

quiet=$(downloads --count 3 --first-index 3000)
echo "  without the flood: ${quiet:0:400}"
[ "$(json_field "$quiet" ok)" = True ] || fault_die "the downloads without the flood failed"
quiet_ms=$(json_field "$quiet" connection_ms.median)
fault_record INFO "the accepted contact's 10 MB download without the flood" \
  "median $(seconds_of "$quiet_ms") s of 3, longest $(seconds_of "$(json_field "$quiet" connection_ms.max)") s"

rss_before=$(rss_of "$gw_b")
sim_before=$(rss_of "$sim_pid")
rss_sampler "$gw_b" "$e2e_dir/rss-bob" &
sampler_b=$!
rss_sampler "$sim_pid" "$e2e_dir/rss-skypesim" &
sampler_s=$!

e2e_start flood "${CLIENT[@]}" --desktop "$DESK_M" flood --target bob --seconds "$seconds" \
  --rate "$rate" --write
flood_pid=$e2e_last_pid
# How many of the flood's streams the messenger holds, seen now and then while it lasts.
held_max=0
(
  end=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end" ]; do
    timeout 5 "$skypesim" ctl "$CTL" status 2>/dev/null | grep -c '^stream .*mallory:'
    sleep 0.5
  done >"$e2e_dir/held-streams"
) &
watcher=$!
sleep 1
during=$(downloads --minutes "$(awk -v s="$seconds" 'BEGIN { print (s - 1.5) / 60 }')" \
  --first-index 4000)
echo "  during: ${during:0:400}"
e2e_wait $((seconds + 60)) "the flood to end" bash -c "! kill -0 $flood_pid 2>/dev/null"
wait "$flood_pid" 2>/dev/null
e2e_forget "$flood_pid"
wait "$watcher" 2>/dev/null
flood=$(tail -n 1 "$e2e_dir/flood.out")
echo "  flood: $flood"
[ "$(json_field "$flood" ok)" = True ] || fault_die "the flood did not run: $flood"
attempts=$(json_field "$flood" sent)
asked="full speed"
[ "$rate" = 0 ] || asked="${rate}/s asked"
fault_record INFO "stream attempts of a contact not in the list" \
  "$attempts in $(json_field "$flood" seconds) s: $(json_field "$flood" rate)/s ($asked)"

during_max=$(json_field "$during" connection_ms.max)
detail="$(json_field "$during" connections) downloads, median $(seconds_of "$(json_field "$during" connection_ms.median)") s, longest $(seconds_of "${during_max:-0}") s; without the flood $(seconds_of "$quiet_ms") s"
if [ "$(json_field "$during" ok)" = True ] && [ -n "$during_max" ] &&
  awk -v m="$during_max" -v q="$quiet_ms" -v f="$max_slowdown" 'BEGIN { exit !(m <= q * f) }'; then
  fault_pass "the accepted contact's 10 MB downloads during the flood take at most 1.5 times as long" \
    "$detail"
else
  fault_check_fail "the accepted contact's 10 MB downloads during the flood take at most 1.5 times as long" \
    "$detail; $(json_field "$during" failures | cut -c 1-200)"
fi

after=$(run_client --timeout 20 --deadline 120 run --count 20 --size 100 --first-index 5000)
echo "  after: ${after:0:400}"
max=$(json_field "$after" connection_ms.max)
detail="$(json_field "$after" connections) connections, median $(json_field "$after" connection_ms.median) ms, longest $max ms"
if [ "$(json_field "$after" ok)" = True ] && [ -n "$max" ] &&
  awk -v m="$max" 'BEGIN { exit !(m < 1000) }'; then
  fault_pass "the accepted contact's connections after the flood are carried within a second" \
    "$detail"
else
  fault_check_fail "the accepted contact's connections after the flood are carried within a second" \
    "$detail; $(json_field "$after" failures | cut -c 1-200)"
fi

rss_after=$(rss_of "$gw_b")
sim_after=$(rss_of "$sim_pid")
kill "$sampler_b" "$sampler_s" 2>/dev/null
wait "$sampler_b" "$sampler_s" 2>/dev/null
rss_peak=$(peak_of "$e2e_dir/rss-bob")
detail="resident memory $rss_before kB before, peak $rss_peak kB during, $rss_after kB after"
if [ -n "$rss_before" ] && [ -n "$rss_after" ] && [ -n "$rss_peak" ] &&
  [ $((rss_peak - rss_before)) -le "$max_growth_kb" ] &&
  [ $((rss_after - rss_before)) -le "$max_growth_kb" ]; then
  fault_pass "the flooded gateway's memory grows by 10 MB at most" "$detail"
else
  fault_check_fail "the flooded gateway's memory grows by 10 MB at most" "$detail (bound +$max_growth_kb kB)"
fi

held_max=$(sort -n "$e2e_dir/held-streams" 2>/dev/null | tail -n 1)
sim_peak=$(peak_of "$e2e_dir/rss-skypesim")
detail="at most ${held_max:-?} of the flood's streams seen held, of $(wc -l <"$e2e_dir/held-streams") looks; resident memory $sim_before kB before, peak $sim_peak kB, $sim_after kB after"
if [ -n "$held_max" ] && [ "$held_max" -le "$max_held_streams" ] && [ -n "$sim_peak" ] &&
  [ $((sim_peak - sim_before)) -le "$max_growth_kb" ]; then
  fault_pass "the messenger holds a bounded number of the streams the gateway has not taken" \
    "$detail"
else
  fault_check_fail "the messenger holds a bounded number of the streams the gateway has not taken" \
    "$detail (bounds: $max_held_streams streams, +$max_growth_kb kB)"
fi

logs=("$GW_B"/LOG*.log)
refusals=$(cat "${logs[@]}" 2>/dev/null | grep -c "with mallory .*(refused)")
lines=$(cat "${logs[@]}" 2>/dev/null | wc -l)
if [ "$refusals" -ge 1 ] && [ "$refusals" -le $((seconds / 5 + 5)) ]; then
  fault_pass "the refusals fold into a few event-log lines with a count" \
    "$refusals refusal lines for $attempts attempts, $lines lines in the log; last: $(grep -h "with mallory" "${logs[@]}" | tail -n 1 | cut -c 1-160)"
else
  fault_check_fail "the refusals fold into a few event-log lines with a count" \
    "$refusals refusal lines for $attempts attempts, $lines lines in the log"
fi
if grep -qh "with alice ID=[0-9]* connected" "${logs[@]}" 2>/dev/null; then
  fault_pass "the event log still holds the accepted stream's line"
else
  fault_check_fail "the event log still holds the accepted stream's line" "$lines lines in the log"
fi

check_transfer "after the flood a transfer is byte-exact" 102400
e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
fault_finish
