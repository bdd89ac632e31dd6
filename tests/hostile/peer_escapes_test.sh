#!/usr/bin/env bash
# The contact writes terminal escape sequences (window title, clear screen, colours) and other
# control bytes into the stream (odd-length texts, so no packet), while the client side traces
# to its terminal: every control byte comes out of the trace as \xNN text, the texts are dropped
# as no packet, and the tunnel carries the next transfer as before.
#
# usage: peer_escapes_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=hostile
fault_test=peer-escapes
# shellcheck source=../faults/faults_lib.sh
. "$(dirname "$0")/../faults/faults_lib.sh"
CLIENT=("$PY" "$fault_here/messenger_client.py")

fault_two_hosts
start_service
id=$(sed -n 's/^CONNECT USERID=alice, ID=\([0-9]*\)$/\1/p' "$gw_out_b" | tail -n 1)
[ -n "$id" ] || fault_die "bob's side of the stream is unknown"
mark=$(e2e_lines "$gw_out_a")
texts=($'\e]0;owned by bob\a' $'\e[2J\e[H\e[31mred' $'bell\a\abs\b\x7fcr\rline\nend' $'\u009b2J!')
commands=()
for t in "${texts[@]}"; do commands+=("ALTER APPLICATION PontraForZev2000 WRITE alice:$id $t"); done
r=$("${CLIENT[@]}" --desktop "$DESK_B" send "${commands[@]}")
[ "$(json_field "$r" ok)" = True ] || fault_die "the messenger did not take the writes: $r"

reads_done() { [ "$(tail -n "+$((mark + 1))" "$gw_out_a" | grep -c "READ REPLY OK")" -ge "${#texts[@]}" ]; }
e2e_wait 20 "alice's gateway to read the texts" reads_done || fault_check_fail "alice's gateway reads the texts"
# Control bytes in what alice's gateway printed since the writes (a trace line's own end aside).
raw=$(tail -n "+$((mark + 1))" "$gw_out_a" | $PY -c 'import sys
data = sys.stdin.buffer.read()
bad = [b for b in data if (b < 0x20 and b not in (9, 10)) or b == 0x7f]
c1 = data.count(b"\xc2\x9b")
print(len(bad) + c1)')
escaped=$(tail -n "+$((mark + 1))" "$gw_out_a" | grep -cF '\x1b]0;owned by bob\x07')
if [ "$raw" = 0 ] && [ "$escaped" -ge 1 ]; then
  fault_pass "the contact's control bytes reach the trace only as \\xNN text" \
    "${#texts[@]} texts with ESC, BEL, BS, DEL, CR, LF and a C1 CSI; $escaped trace lines show the title sequence escaped"
else
  fault_check_fail "the contact's control bytes reach the trace only as \\xNN text" \
    "$raw raw control bytes, $escaped escaped title lines"
fi
if ! tail -n "+$((mark + 1))" "$gw_out_a" | grep -q "SEQ NO Error"; then
  fault_pass "texts that are no packet are dropped without breaking the stream's sequence"
else
  fault_check_fail "texts that are no packet are dropped without breaking the stream's sequence"
fi
check_transfer "afterwards a transfer is byte-exact" 1048576
stop_gateways "$gw_a" "$gw_b"
fault_finish
