#!/usr/bin/env bash
# End-to-end test of PACKETSPERTICK: two hosts with the messenger substitute in between, alice's
# client-mode gateway in host A and bob's server-mode gateway in host B, one with settings that
# name no pace (the default, 16) and the other at PACKETSPERTICK=1 (then the other way round).
# Each round carries 2 MB each way at once and 4 MB to a slow reader in B, byte-exact: the faster
# side is held back and nothing is lost.
# Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: pace_test.sh --skypesim PATH --gateway PATH [--pontra PATH --pontractl PATH]
#   --gateway  pontra-headless, bob's gateway (and alice's without --pontra)
#   --pontra   alice's gateway is the program with its window (offscreen), opened with pontractl
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
e2e_userns_enter "$@"

gateway=""
skypesim=""
pontra=""
pontractl=""
while [ $# -gt 0 ]; do
  case $1 in
    --gateway) gateway=$2; shift 2 ;;
    --skypesim) skypesim=$2; shift 2 ;;
    --pontra) pontra=$2; shift 2 ;;
    --pontractl) pontractl=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$gateway" ] || { echo "--gateway must name an executable" >&2; exit 2; }
[ -x "$skypesim" ] || { echo "--skypesim must name an executable" >&2; exit 2; }
if [ -n "$pontra" ]; then
  [ -x "$pontra" ] && [ -x "$pontractl" ] || { echo "--pontra needs --pontractl" >&2; exit 2; }
fi
for tool in ss python3 setsid timeout stdbuf; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/deps" >&2; exit 1; }
done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)
TOOL=("$PY" "$here/tcp_tool.py")

e2e_init
e2e_choose_hosts
e2e_host_create A || e2e_skip "cannot make host A ($e2e_host_mode)"
e2e_host_create B || e2e_skip "cannot make host B ($e2e_host_mode)"
IN_A=("${e2e_host_A[@]}")
IN_B=("${e2e_host_B[@]}")
e2e_log "hosts ($e2e_host_mode): A runs alice's gateway (client mode), B bob's (server mode)"

DESK_A="$e2e_dir/alice"
DESK_B="$e2e_dir/bob"
GW_A="$e2e_dir/gw-alice"
GW_B="$e2e_dir/gw-bob"
CTL="$e2e_dir/skypesim.ctl"
mkdir -p "$GW_A" "$GW_B"
install -d -m 700 "$DESK_A" "$DESK_B"

results=()
pass() { results+=("PASS $1"); e2e_log "PASS: $1"; }
check_fail() { results+=("FAIL $1"); e2e_fail "$1"; }
json_field() { $PY -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"; }
in_a() { "${IN_A[@]}" "$@"; }

e2e_messenger_config "$e2e_dir/skypesim.ini"
e2e_start skypesim "$skypesim" --config "$e2e_dir/skypesim.ini" --control "$CTL"
e2e_wait 15 "skypesim control socket" test -S "$CTL" || e2e_die "skypesim did not start"

DEFAULT_PACE=16
write_settings() {  # FOLDER APPMODE PACE (default: no PACKETSPERTICK in the file)
  local pace="PACKETSPERTICK=$3\n"
  [ "$3" = default ] && pace=""
  printf "[SYSTEM]\nAPPMODE=%s\nSOUNDMODE=0\n${pace}[CLIENT]\nAUTOCONNECT=0\nAUTOCONNECTUSER=\n" \
    "$2" >"$1/PontraForCVS.ini"
}

ATTACHED="notify from SkypeCom status chenge 1"
gw_pids=()

start_gateways() {  # PACE_A PACE_B ROUND
  write_settings "$GW_A" 1 "$1"
  write_settings "$GW_B" 0 "$2"
  e2e_start_gateway "gw-bob-$3" "${IN_B[@]}" env QB_DESKTOP="$DESK_B" "$gateway" -X473 \
    --config "$GW_B" --desktop "$DESK_B"
  gw_pids=("$e2e_last_pid")
  if [ -n "$pontra" ]; then
    # Line-buffered, so that its trace can be watched while it runs.
    e2e_start "gw-alice-$3" "${IN_A[@]}" env QB_DESKTOP="$DESK_A" QT_QPA_PLATFORM=offscreen \
      stdbuf -oL "$pontra" --config "$GW_A" -X473
  else
    e2e_start_gateway "gw-alice-$3" "${IN_A[@]}" env QB_DESKTOP="$DESK_A" "$gateway" -X473 \
      --config "$GW_A" --desktop "$DESK_A" --open-when-connectable
  fi
  gw_pids+=("$e2e_last_pid")
  e2e_wait 60 "alice attached" e2e_log_has "$e2e_dir/gw-alice-$3.out" 0 "$ATTACHED" || return 1
  e2e_wait 60 "bob attached" e2e_log_has "$e2e_dir/gw-bob-$3.out" 0 "$ATTACHED" || return 1
  local deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ -z "$pontra" ] || timeout 5 "$pontractl" open --desktop "$DESK_A" >/dev/null 2>&1
    e2e_wait 3 "alice's gateway listening on 2401" e2e_listening A 2401 && return 0
  done
  return 1
}

stop_gateways() {
  local pid
  [ -z "$pontra" ] || timeout 5 "$pontractl" quit --desktop "$DESK_A" >/dev/null 2>&1
  kill -TERM "${gw_pids[1]}" "${gw_pids[0]}" 2>/dev/null
  for pid in "${gw_pids[@]}"; do
    e2e_wait 20 "gateway $pid to end" bash -c "! kill -0 $pid 2>/dev/null" || e2e_stop_pid "$pid"
    e2e_forget "$pid"
  done
  e2e_wait 15 "port 2401 free in A" e2e_not_listening A 2401
}

# The stream of each side says its pace when it is above 1; a side at 1 says nothing.
check_paces() {  # PACE_A PACE_B ROUND
  local letter pace file line
  for letter in A B; do
    if [ "$letter" = A ]; then pace=$1 file="$e2e_dir/gw-alice-$3.out"; else pace=$2 file="$e2e_dir/gw-bob-$3.out"; fi
    [ "$pace" = default ] && pace=$DEFAULT_PACE
    line="stream pace: $pace packets per tick"
    if [ "$pace" -gt 1 ]; then
      grep -qF "$line" "$file" && pass "round $3: host $letter's stream runs at pace $pace" ||
        check_fail "round $3: host $letter's stream does not say pace $pace"
    elif grep -qF "stream pace:" "$file"; then
      check_fail "round $3: host $letter's stream should keep pace 1"
    fi
  done
}

# 2 MB each way take some 4 s at pace 1: the faster side would outrun the slower one from its
# first tick.
duplex() {  # ROUND
  local size=2097152 client server pid
  e2e_start "duplex-$1" "${IN_B[@]}" "${TOOL[@]}" --timeout 60 --deadline 120 serve-duplex \
    --size "$size" --count 1
  pid=$e2e_last_pid
  e2e_wait 15 "the duplex service listening in B" e2e_listening B 2401 ||
    { check_fail "round $1: duplex service did not start"; return 1; }
  client=$(in_a "${TOOL[@]}" --timeout 60 --deadline 120 duplex --size "$size" 2>&1 | tail -n 1)
  e2e_wait 30 "the duplex service to report" test -s "$e2e_dir/duplex-$1.out"
  server=$(tail -n 1 "$e2e_dir/duplex-$1.out")
  echo "  client: $client"
  echo "  server: $server"
  if [ "$(json_field "$client" ok)" = True ] && [ "$(json_field "$server" ok)" = True ]; then
    pass "round $1: 2 MB each way at once arrive byte-exact (A->B $(json_field "$server" received_bytes_per_s) B/s, B->A $(json_field "$client" received_bytes_per_s) B/s)"
  else
    check_fail "round $1: 2 MB each way lost or changed data"
  fi
  e2e_stop_group "$pid"
  e2e_forget "$pid"
  e2e_wait 15 "port 2401 free in B" e2e_not_listening B 2401
}

# Small TCP buffers in both hosts (only inside this run's namespaces), so that the slow reader
# holds back the tunnel itself instead of megabytes of kernel buffers.
declare -A saved_tcp_buffers=()
tcp_buffers() {  # small|restore
  local host key
  for host in A B; do
    for key in net.ipv4.tcp_rmem net.ipv4.tcp_wmem; do
      if [ "$1" = small ]; then
        saved_tcp_buffers[$host/$key]=$(e2e_host "$host" sysctl -n "$key") || return 1
        e2e_host "$host" sysctl -q -w "$key=4096 16384 65536" 2>/dev/null || return 1
      else
        e2e_host "$host" sysctl -q -w "$key=${saved_tcp_buffers[$host/$key]}" || return 1
      fi
    done
  done
}

# A reader in B at 400 KB/s with two 1 s pauses takes 4 MB: every byte must arrive in order,
# and with small TCP buffers the sender in A must be held back (what the tunnel can hold,
# two queues of 30 packets on each side and the messenger's backlog, is far below 4 MB).
slow_reader() {  # ROUND
  local size=4194304 sender reader pid small=0
  tcp_buffers small && small=1
  e2e_start "slow-$1" "${IN_B[@]}" "${TOOL[@]}" --timeout 60 --deadline 120 serve-slow \
    --size "$size" --rate 409600 --pauses 2 --pause-seconds 1 --rcvbuf 16384
  pid=$e2e_last_pid
  e2e_wait 15 "the slow reader listening in B" e2e_listening B 2401 ||
    { check_fail "round $1: slow reader did not start"; return 1; }
  sender=$(in_a "${TOOL[@]}" --timeout 60 --deadline 120 send --size "$size" 2>&1 | tail -n 1)
  e2e_wait 30 "the slow reader to report" test -s "$e2e_dir/slow-$1.out"
  reader=$(tail -n 1 "$e2e_dir/slow-$1.out")
  echo "  sender: $sender"
  echo "  reader: $reader"
  local held
  held=$(json_field "$sender" send_seconds)
  if [ "$(json_field "$reader" ok)" = True ] && [ "$(json_field "$sender" ok)" = True ]; then
    pass "round $1: a slow reader in B gets all 4 MB in order (the sender was held up for $held s)"
  else
    check_fail "round $1: the slow reader lost or reordered data"
  fi
  if [ "$small" -eq 1 ]; then
    if $PY -c 'import sys; sys.exit(0 if float(sys.argv[1] or 0) >= 3 else 1)' "$held"; then
      pass "round $1: the sender in A is held back while the reader is slow"
    else
      check_fail "round $1: the sender in A finished in $held s: something took data it cannot hold"
    fi
    tcp_buffers restore || check_fail "restoring the TCP buffer sizes"
  else
    e2e_log "note: the TCP buffer sizes cannot be changed here; the hold-back check is left out"
  fi
  e2e_stop_group "$pid"
  e2e_forget "$pid"
  e2e_wait 15 "port 2401 free in B" e2e_not_listening B 2401
}

round() {  # PACE_A PACE_B ROUND
  e2e_log "round $3: alice at pace $1, bob at pace $2"
  if ! start_gateways "$1" "$2" "$3"; then
    check_fail "round $3: the gate did not open"
    stop_gateways
    return 1
  fi
  pass "round $3: both gateways attach and alice's gate opens"
  duplex "$3"
  slow_reader "$3"
  check_paces "$1" "$2" "$3"
  if grep -qF "ENQUE ENTRY_OVER" "$e2e_dir/gw-alice-$3.out" "$e2e_dir/gw-bob-$3.out"; then
    check_fail "round $3: a gateway refused a packet with a full queue (ENQUE ENTRY_OVER)"
  else
    pass "round $3: no queue-full refusal in either gateway's trace"
  fi
  stop_gateways
}

round default 1 1
round 1 default 2

echo
echo "==== end-to-end results (pace) ===="
printf '  %s\n' "${results[@]}"
if [ "$e2e_failed" -eq 0 ]; then e2e_log "all checks passed"; else e2e_log "some checks failed"; fi
exit "$e2e_failed"
