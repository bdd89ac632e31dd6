#!/usr/bin/env bash
# Under the usual umask (022) the files the programs create hold contact names and connection
# times: the event logs, the log state and (with the real program) the lock file in the desktop
# are created 0600, and a log file whose mode the user chose keeps it.
#
# usage: file_modes_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
#          [--pontra PONTRA --pontractl PONTRACTL]
set -uo pipefail
fault_section=hostile
fault_test=file-modes
# shellcheck source=../faults/faults_lib.sh
. "$(dirname "$0")/../faults/faults_lib.sh"
umask 022

mode_of() { stat -c %a "$1" 2>/dev/null || echo missing; }
# check_mode FILE WANTED WHAT
check_mode() {
  local got
  got=$(mode_of "$1")
  if [ "$got" = "$2" ]; then
    fault_pass "$3 is $2" "${1#"$e2e_dir"/}"
  else
    fault_check_fail "$3 is $2" "${1#"$e2e_dir"/} is $got"
  fi
}

fault_hosts
# bob chose 0640 for his first log file before the gateway ever wrote to it.
install -m 640 /dev/null "$GW_B/LOG0.log"
start_skypesim || fault_die "skypesim did not start"
start_gateway bob
start_gateway alice
wait_attached "$gw_out_a" 0 60 || fault_die "alice's gateway did not attach"
wait_attached "$gw_out_b" 0 60 || fault_die "bob's gateway did not attach"
wait_gate_open 60 || fault_die "alice's gate did not open"
start_service || fault_die "the service did not start"
check_transfer "a transfer with the event log on is byte-exact" 102400
stop_gateways "$gw_a" "$gw_b"

check_mode "$GW_A/LOG0.log" 600 "the client side's event log"
check_mode "$GW_A/PontraForTcp.ini" 600 "the client side's log state"
check_mode "$GW_B/PontraForTcp.ini" 600 "the server side's log state"
check_mode "$GW_B/LOG0.log" 640 "a log file whose mode the user chose"
[ -s "$GW_B/LOG0.log" ] || fault_check_fail "the server side wrote its event log" "LOG0.log is empty"

if [ -x "$pontra" ] && [ -x "$pontractl" ]; then
  desk="$e2e_dir/own-desk"
  folder="$e2e_dir/own-pontra"
  mkdir -p "$folder"
  ln "$pontra" "$folder/pontra" 2>/dev/null || cp "$pontra" "$folder/pontra"
  printf '[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\nEVENTLOG=1\n' >"$folder/PontraForCVS.ini"
  e2e_start pontra env QB_DESKTOP="$desk" QT_QPA_PLATFORM=offscreen PONTRA_MESSAGEBOX=stderr \
    XDG_RUNTIME_DIR="$folder" "$folder/pontra"
  pontra_pid=$e2e_last_pid
  lock_made() { find "$desk" -maxdepth 1 -type f -name '*QUILBROOK*' | grep -q .; }
  if e2e_wait 20 "the program's lock file" lock_made; then
    lock=$(find "$desk" -maxdepth 1 -type f -name '*QUILBROOK*' | head -n 1)
    check_mode "$lock" 600 "the program's lock file"
    check_mode "$desk" 700 "the desktop the program made"
  else
    fault_check_fail "the program's lock file is 600" "no lock file in ${desk#"$e2e_dir"/}"
  fi
  timeout 5 "$pontractl" quit --desktop "$desk" >/dev/null 2>&1
  e2e_wait 20 "the program to quit" bash -c "! kill -0 $pontra_pid 2>/dev/null"
  e2e_forget "$pontra_pid"
  check_mode "$folder/LOG0.log" 600 "the program's event log"
fi
fault_finish
