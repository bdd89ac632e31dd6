#!/usr/bin/env bash
# Datagrams on a gateway's bus socket while a transfer runs through the tunnel, from another
# user (WHO other, the default) or malformed frames of the gateway's own user (WHO same).
# Another user cannot reach the socket through the private desktop; when it holds a socket
# connected for it, every frame it sends is dropped (a quit message among them). Every malformed
# frame of the same user is dropped too. Either way the transfer stays byte-exact and the
# gateway keeps running until the same quit message comes from its own user. Playing another
# user needs root.
#
# usage: other_user_bus_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
#          [other|same]
set -uo pipefail
fault_section=hostile
# Named before the library starts this test's results afresh (the two kinds run at once).
fault_test=bus-datagrams
for a in "$@"; do [ "$a" = same ] && fault_test=bus-malformed; done
# shellcheck source=../faults/faults_lib.sh
. "$(dirname "$0")/../faults/faults_lib.sh"
who=${1:-other}
case $who in
  other | same) ;;
  *) echo "WHO is other or same" >&2; exit 2 ;;
esac
QUIT=0x4C9  # the main window's quit control message
OTHER=nobody
if [ "$who" = other ]; then
  [ "$(id -u)" -eq 0 ] || fault_skipped "sending as another user ($OTHER) needs root"
  id "$OTHER" >/dev/null 2>&1 || fault_skipped "no user $OTHER to play the other user"
fi

fault_two_hosts
# The other user cannot read the checkout when it sits in a private folder: it runs a copy in
# the run folder, which is open to everyone.
install -m 644 "$fault_here/../hostile/bus_inject.py" "$e2e_dir/bus_inject.py"
INJECT=("$PY" "$e2e_dir/bus_inject.py")
start_service
sock="$DESK_A/$gw_a.sock"
[ -S "$sock" ] || fault_die "alice's gateway has no bus socket at $sock"

e2e_start traffic "${e2e_host_A[@]}" "${FT[@]}" --timeout 60 --deadline 300 run --count 1 \
  --size 6000000
traffic_pid=$e2e_last_pid
sleep 1
mark=$(e2e_lines "$gw_out_a")

count_lines() { tail -n "+$((mark + 1))" "$gw_out_a" | grep -cF -- "$1"; }
if [ "$who" = other ]; then
  r=$(cd "$e2e_dir" && setpriv --reuid="$OTHER" --regid=nogroup --clear-groups "${INJECT[@]}" \
    --socket "$sock" --message "$QUIT")
  if [ "$(json_field "$r" connect_error)" = "Permission denied" ]; then
    fault_pass "another user cannot reach the bus socket through the private desktop" \
      "connect: Permission denied"
  else
    fault_check_fail "another user cannot reach the bus socket through the private desktop" "$r"
  fi

  # Connected by root, then sending as the other user: the kernel's credentials are what count.
  other_frames=0
  r=$("${INJECT[@]}" --socket "$sock" --as-user "$OTHER" --message "$QUIT" --repeat 5)
  other_frames=$((other_frames + $(json_field "$r" sent)))
  r=$("${INJECT[@]}" --socket "$sock" --as-user "$OTHER" --kind postcopy --to 0 \
    --text "APPLICATION PontraForZev2000 STREAMS " --repeat 5 --junk 500)
  other_frames=$((other_frames + $(json_field "$r" sent)))
  dropped_other() { [ "$(count_lines "DesktopBus: frame from uid $(id -u "$OTHER") ")" -ge "$other_frames" ]; }
  if e2e_wait 20 "every frame of the other user dropped" dropped_other; then
    fault_pass "every frame from another user is dropped with a trace line" \
      "$other_frames frames (5 quit messages, 5 copy-data, 500 junk), $(count_lines "frame from uid") trace lines"
  else
    fault_check_fail "every frame from another user is dropped with a trace line" \
      "$other_frames sent, $(count_lines "frame from uid") trace lines"
  fi
  check_quit="the other user's quit message changes nothing: the gateway runs, the gate is open"
else
  r=$("${INJECT[@]}" --socket "$sock" --repeat 0 --junk 300)
  own_junk=$(json_field "$r" sent)
  dropped_junk() { [ "$(count_lines "DesktopBus: malformed frame from pid")" -ge "$own_junk" ]; }
  if [ "${own_junk:-0}" -gt 0 ] && e2e_wait 20 "every malformed frame dropped" dropped_junk; then
    fault_pass "every malformed frame of the same user is dropped with a trace line" \
      "$own_junk frames, $(count_lines "malformed frame") trace lines"
  else
    fault_check_fail "every malformed frame of the same user is dropped with a trace line" \
      "${own_junk:-0} sent, $(count_lines "malformed frame") trace lines"
  fi
  check_quit="after the malformed frames the gateway runs and the gate is open"
fi
if e2e_alive "$gw_a" && ! grep -qF "quit requested" "$gw_err_a" && fault_listening "$NS_A" 2401; then
  fault_pass "$check_quit"
else
  fault_check_fail "$check_quit"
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

# The same quit message from the gateway's own user is obeyed: the frames above were sound.
"${INJECT[@]}" --socket "$sock" --message "$QUIT" >/dev/null
if e2e_wait 20 "alice's gateway to quit" bash -c "! kill -0 $gw_a 2>/dev/null"; then
  wait "$gw_a"
  fault_pass "the same quit message from the gateway's own user ends it" "status $?"
else
  fault_check_fail "the same quit message from the gateway's own user ends it"
fi
e2e_forget "$gw_a"
stop_gateways "$gw_b"
fault_finish
