#!/usr/bin/env bash
# A gate the person opened comes back by itself: alice (client mode, host A) opens the gate to
# bob (server mode, host B) once with pontractl open --wait; then bob's gateway restarts, alice's
# messenger is cut and restored, and bob goes offline and comes back. After each the gate opens
# again without anyone asking, with event-log lines, and a transfer goes through; after close it
# stays closed. Last, both gateways are restarted at once beside the running messenger a few
# times: each time the gate opens and carries every byte (no open gate that carries nothing).
#
# With --pontra, alice's gateway is the program with its window (offscreen) instead, and only
# the far gateway's restart and the close are played (the keeping itself is the same engine's).
#
# usage: gate_keep_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM --pontractl PONTRACTL
#          [--pontra PONTRA]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
e2e_userns_enter "$@"

gateway="" skypesim="" pontractl="" pontra=""
while [ $# -gt 0 ]; do
  case $1 in
    --gateway) gateway=$2; shift 2 ;;
    --skypesim) skypesim=$2; shift 2 ;;
    --pontractl) pontractl=$2; shift 2 ;;
    --pontra) pontra=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
for p in "$gateway" "$skypesim" "$pontractl" ${pontra:+"$pontra"}; do
  [ -x "$p" ] || { echo "--gateway, --skypesim and --pontractl must name executables" >&2; exit 2; }
done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)
TOOL=("$PY" "$here/tcp_tool.py")
ROUNDS=${PONTRA_GATE_ROUNDS:-3}

e2e_init
e2e_choose_hosts
e2e_host_create A || e2e_skip "cannot make host A ($e2e_host_mode)"
e2e_host_create B || e2e_skip "cannot make host B ($e2e_host_mode)"
IN_A=("${e2e_host_A[@]}")
IN_B=("${e2e_host_B[@]}")

DESK_A=$e2e_dir/alice
DESK_B=$e2e_dir/bob
GW_A=$e2e_dir/gw-alice
GW_B=$e2e_dir/gw-bob
CTL=$e2e_dir/skypesim.ctl
mkdir -p "$GW_A" "$GW_B"
install -d -m 700 "$DESK_A" "$DESK_B"
printf '[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\nEVENTLOG=1\n[CLIENT]\nAUTOCONNECT=0\n' >"$GW_A/PontraForCVS.ini"
printf '[SYSTEM]\nAPPMODE=0\nSOUNDMODE=0\n' >"$GW_B/PontraForCVS.ini"

results=()
pass() { results+=("PASS $1"); e2e_log "PASS: $1"; }
check_fail() { results+=("FAIL $1"); e2e_fail "$1"; }
json_field() { $PY -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"; }
gate_a() { timeout 10 "$pontractl" status --desktop "$DESK_A" 2>/dev/null | grep -qxF "gate: $1"; }

e2e_messenger_config "$e2e_dir/skypesim.ini"
e2e_start skypesim "$skypesim" --config "$e2e_dir/skypesim.ini" --control "$CTL"
e2e_wait 15 "skypesim control socket" test -S "$CTL" || e2e_die "skypesim did not start"
sim() { "$skypesim" ctl "$CTL" "$@" >/dev/null; }

ATTACHED="attach 1 (attached): the messenger attached"
declare -A gw_pid=()
start_gateway() {  # alice|bob ROUND
  local host=A folder=$GW_A desk=$DESK_A
  [ "$1" = bob ] && host=B folder=$GW_B desk=$DESK_B
  # shellcheck disable=SC2178
  local -n prefix="e2e_host_$host"
  if [ "$1" = alice ] && [ -n "$pontra" ]; then
    e2e_start "gw-$1-$2" "${prefix[@]}" env QB_DESKTOP="$desk" QT_QPA_PLATFORM=offscreen \
      PONTRA_MESSAGEBOX=stderr XDG_RUNTIME_DIR="$folder" "$pontra" --config "$folder" -X473
  else
    e2e_start_gateway "gw-$1-$2" "${prefix[@]}" "$gateway" -X473 --config "$folder" --desktop "$desk"
  fi
  gw_pid[$1]=$e2e_last_pid
}
stop_gateway() {  # alice|bob
  e2e_stop_pid "${gw_pid[$1]}"
  e2e_forget "${gw_pid[$1]}"
}

# transfer NAME: 256 KB each way at once through the gate, byte-exact.
transfer() {
  local size=262144 client server pid
  e2e_start "duplex-$1" "${IN_B[@]}" "${TOOL[@]}" --timeout 20 --deadline 40 serve-duplex \
    --size "$size" --count 1
  pid=$e2e_last_pid
  e2e_wait 10 "the duplex service listening in B" e2e_listening B 2401 || return 1
  client=$("${IN_A[@]}" "${TOOL[@]}" --timeout 20 --deadline 40 duplex --size "$size" 2>&1 | tail -n 1)
  e2e_wait 20 "the duplex service to report" test -s "$e2e_dir/duplex-$1.out"
  server=$(tail -n 1 "$e2e_dir/duplex-$1.out")
  e2e_stop_group "$pid"
  e2e_forget "$pid"
  e2e_wait 10 "port 2401 free in B" e2e_not_listening B 2401
  [ "$(json_field "$client" ok)" = True ] && [ "$(json_field "$server" ok)" = True ] && return 0
  e2e_log "transfer $1: client $client, server $server"
  return 1
}

# back_after WHAT: the gate of alice opens again by itself; the seconds it took, and a transfer.
back_after() {
  local started=$SECONDS
  if e2e_wait 30 "alice listening again" e2e_listening A 2401 && gate_a open; then
    if transfer "$2"; then
      pass "$1: the gate opened again by itself after $((SECONDS - started)) s and carries data"
    else
      check_fail "$1: the gate opened again but a transfer failed"
    fi
  else
    check_fail "$1: the gate did not open again within 30 s"
  fi
}

start_gateway bob 0
start_gateway alice 0
if [ -z "$pontra" ]; then
  if e2e_wait 30 "both attached" bash -c "grep -qF '$ATTACHED' '$e2e_dir/gw-alice-0.out' &&
      grep -qF '$ATTACHED' '$e2e_dir/gw-bob-0.out'"; then
    pass "pontra-headless says when the messenger attached"
  else
    check_fail "no 'the messenger attached' line"
  fi
  grep -qF "waiting for the messenger on the desktop $DESK_A" "$e2e_dir/gw-alice-0.out" &&
    pass "pontra-headless says which desktop it waits on" ||
    check_fail "pontra-headless does not name the desktop it waits on"
fi

out=$(timeout 40 "$pontractl" open --desktop "$DESK_A" --wait 30 2>&1)
if [ "$out" = "gate open: bob" ] && e2e_listening A 2401; then
  pass "the person opens the gate once (pontractl open --wait 30)"
else
  e2e_die "the gate did not open: $out"
fi
transfer first || check_fail "the first transfer failed"

stop_gateway bob
e2e_wait 20 "alice's gate shut" gate_a closed || check_fail "alice's gate stayed open without bob's gateway"
start_gateway bob 1
back_after "the far gateway restarted" far

reopened=1
if [ -z "$pontra" ]; then
  sim cut alice
  e2e_wait 20 "alice's gate shut" gate_a closed || check_fail "alice's gate stayed open while cut"
  sim restore alice
  back_after "the messenger was cut and restored" cut

  sim presence bob OFFLINE
  e2e_wait 20 "alice's gate shut" gate_a closed || check_fail "alice's gate stayed open with bob offline"
  sleep 2
  e2e_not_listening A 2401 || check_fail "alice listens while bob is offline"
  sim presence bob ONLINE
  back_after "the contact went offline and came back" presence
  reopened=3
fi

log=$(cat "$GW_A"/LOG*.log 2>/dev/null)
n=$(grep -cF "The GATE to bob opened again" <<<"$log")
if [ "$n" -ge "$reopened" ] && grep -qF "The GATE to bob closed. It opens again as soon as the contact is connectable" <<<"$log"; then
  pass "the event log says each time the gate shut and opened again ($n times)"
else
  check_fail "the event log has $n reopen lines: $(tail -n 5 <<<"$log")"
fi

timeout 10 "$pontractl" close --desktop "$DESK_A" >/dev/null 2>&1
e2e_wait 20 "alice's gate closed" gate_a closed
sleep 3
if gate_a closed && e2e_not_listening A 2401; then
  pass "after close the gate stays closed"
else
  check_fail "the gate opened again after the person closed it"
fi

# Both gateways at once beside the running messenger: every round's gate carries every byte.
ok_rounds=0
for ((round = 2; round < ROUNDS + 2; round++)); do
  kill -TERM "${gw_pid[alice]}" "${gw_pid[bob]}" 2>/dev/null
  stop_gateway alice
  stop_gateway bob
  start_gateway alice "$round"
  start_gateway bob "$round"
  out=$(timeout 40 "$pontractl" open --desktop "$DESK_A" --wait 30 2>&1)
  if [ "$out" = "gate open: bob" ] && transfer "restart-$round"; then
    ok_rounds=$((ok_rounds + 1))
  else
    e2e_log "round $round: open said '$out'"
  fi
done
if [ "$ok_rounds" -eq "$ROUNDS" ]; then
  pass "both gateways restarted at once $ROUNDS times: each time the gate opened and carried every byte"
else
  check_fail "both gateways restarted at once: $ok_rounds of $ROUNDS rounds carried their data"
fi

echo
echo "==== a gate that comes back ===="
printf '  %s\n' "${results[@]}"
[ "$e2e_failed" -eq 0 ]
