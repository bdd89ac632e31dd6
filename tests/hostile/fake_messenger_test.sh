#!/usr/bin/env bash
# A process of the gateway's own user that is not the messenger sends copy-data to the
# gateway's link window, while a transfer runs: claiming the messenger's window it is dropped
# by the bus; with no window or a window of its own it reaches the link, which ignores it (a
# synchronous one is answered 0). Texts that would close the tunnel or change the contact
# change nothing, and the transfer stays byte-exact.
#
# usage: fake_messenger_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=hostile
fault_test=fake-messenger
# shellcheck source=../faults/faults_lib.sh
. "$(dirname "$0")/../faults/faults_lib.sh"
INJECT=("$PY" "$fault_here/../hostile/bus_inject.py")

fault_two_hosts
start_service
sock="$DESK_A/$gw_a.sock"
[ -S "$sock" ] || fault_die "alice's gateway has no bus socket at $sock"
# The windows as the two sides saw them at the attach.
messenger=$(sed -n 's/.*SKYPECONTROLAPI_ATTACH_SUCCESS, SkypeHandle=\([0-9a-fA-F]*\).*/\1/p' \
  "$gw_out_a" | tail -n 1)
link=$(sed -n 's/.*alice: attach status 0 to window \([0-9a-fA-F]*\).*/\1/p' \
  "$e2e_dir/skypesim-1.out" | tail -n 1)
[ -n "$messenger" ] && [ -n "$link" ] || fault_die "the messenger's or the link's window is unknown"
e2e_log "messenger window $messenger, alice's link window $link"

e2e_start traffic "${e2e_host_A[@]}" "${FT[@]}" --timeout 60 --deadline 300 run --count 1 \
  --size 6000000
traffic_pid=$e2e_last_pid
sleep 1
mark=$(e2e_lines "$gw_out_a")
fakes=("APPLICATION PontraForZev2000 STREAMS " "USER bob ONLINESTATUS OFFLINE"
  "APPLICATION PontraForZev2000 CONNECTABLE ")

claimed=0
for text in "${fakes[@]}"; do
  r=$("${INJECT[@]}" --socket "$sock" --kind postcopy --to "0x$link" --from "0x$messenger" \
    --text "$text")
  claimed=$((claimed + $(json_field "$r" sent)))
done
lines_after() { tail -n "+$((mark + 1))" "$gw_out_a" | grep -cF -- "$1"; }
claimed_dropped() {
  [ "$(lines_after "DesktopBus: frame claiming window $messenger from pid")" -ge "$claimed" ]
}
if e2e_wait 20 "the claiming frames to be dropped" claimed_dropped; then
  fault_pass "copy-data claiming the messenger's window from another process is dropped by the bus" \
    "$claimed frames, $(lines_after "frame claiming window") trace lines"
else
  fault_check_fail "copy-data claiming the messenger's window from another process is dropped by the bus" \
    "$claimed sent, $(lines_after "frame claiming window") trace lines"
fi

for text in "${fakes[@]}"; do
  "${INJECT[@]}" --socket "$sock" --kind postcopy --to "0x$link" --text "$text" >/dev/null
done
answers=()
for text in "${fakes[@]}"; do
  # A socket of our own in the desktop, named as the bus names a process's socket.
  r=$(bash -c 'exec "$@" --bind "'"$DESK_A"'/$$.sock" --from own' _ "${INJECT[@]}" \
    --socket "$sock" --kind send --to "0x$link" --text "$text")
  answers+=("$(json_field "$r" reply_result)")
done
if [ "${answers[*]}" = "0 0 0" ]; then
  fault_pass "synchronous copy-data from a window that is not the messenger's is answered 0" \
    "answers: ${answers[*]}"
else
  fault_check_fail "synchronous copy-data from a window that is not the messenger's is answered 0" \
    "answers: ${answers[*]}"
fi
sleep 1
taken=0
for text in "${fakes[@]}"; do
  taken=$((taken + $(lines_after "->(0): $text")))
done
if [ "$taken" -eq 0 ] && fault_listening "$NS_A" 2401 && e2e_alive "$gw_a" &&
  [ "$(tail -n "+$((mark + 1))" "$gw_err_a" | grep -cF "gate closed")" -eq 0 ]; then
  fault_pass "the link takes none of the fake notifications: the gate stays open" \
    "${#fakes[@]} texts, each with no window, with its own window and claiming the messenger's"
else
  fault_check_fail "the link takes none of the fake notifications: the gate stays open" \
    "$taken taken"
fi
if e2e_wait 120 "the transfer to end" bash -c "! kill -0 $traffic_pid 2>/dev/null"; then
  t=$(tail -n 1 "$e2e_dir/traffic.out")
  if [ "$(json_field "$t" ok)" = True ]; then
    fault_pass "a transfer running meanwhile stays byte-exact" \
      "6000000 bytes each way in $(json_field "$t" seconds) s"
  else
    fault_check_fail "a transfer running meanwhile stays byte-exact" \
      "$(json_field "$t" failures | cut -c 1-200)"
  fi
else
  fault_check_fail "a transfer running meanwhile stays byte-exact" "still running after 120 s"
fi
e2e_forget "$traffic_pid"

e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
fault_finish
