# shellcheck shell=bash
# Shared ground of the fault and hostile tests: two hosts in network namespaces, the messenger
# substitute serving both desktops, a client-mode gateway for alice in host A and a server-mode
# gateway for bob in host B, traffic from fault_tool.py, and a results file that
# scripts/robustness-table turns into the robustness table.
#
# A test script sets fault_section (fault or hostile) and fault_test (its name) and sources this
# file, which reads the script's arguments (--gateway, --skypesim, --results DIR, ...) and leaves
# the rest in "$@"; then it calls fault_two_hosts (or only the parts it needs).

fault_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../e2e/lib.sh
. "$fault_here/../e2e/lib.sh"
# Without root the hosts are made in a user namespace of this run: the script starts again in
# it. A script that makes no hosts sets fault_makes_hosts=0 before sourcing this file.
[ "${fault_makes_hosts:-1}" = 0 ] || e2e_userns_enter "$@"

gateway=""
skypesim=""
pontractl=""
pontra=""
results_dir=""
kind=headless
while [ $# -gt 0 ] && [ "${1:0:2}" = "--" ]; do
  case $1 in
    --gateway) gateway=$2; shift 2 ;;
    --skypesim) skypesim=$2; shift 2 ;;
    --pontractl) pontractl=$2; shift 2 ;;
    --pontra) pontra=$2; shift 2 ;;
    --results) results_dir=$2; shift 2 ;;
    --kind) kind=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$gateway" ] || { echo "--gateway must name pontra-headless" >&2; exit 2; }
# With --kind pontra the gateways are the real program (--pontra, gate opened with --pontractl).
if [ "$kind" = pontra ] && { [ ! -x "$pontra" ] || [ ! -x "$pontractl" ]; }; then
  echo "--kind pontra needs --pontra and --pontractl" >&2
  exit 2
fi
[ "$kind" = pontra ] && fault_test="$fault_test-pontra"
[ -x "$skypesim" ] || { echo "--skypesim must name an executable" >&2; exit 2; }
for tool in ss python3 setsid timeout ip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/deps" >&2; exit 1; }
done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)
FT=("$PY" "$fault_here/fault_tool.py")

# ---------------------------------------------------------------- results
fault_results=()
fault_file=""
# The results file is $results_dir/<section>.<test>.tsv, started afresh by the first row, so a
# script may still change fault_test after sourcing this file.
fault_row() {
  [ -n "$results_dir" ] || return 0
  if [ -z "$fault_file" ]; then
    mkdir -p "$results_dir"
    fault_file="$results_dir/$fault_section.$fault_test.tsv"
    : >"$fault_file"
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$fault_section" "$fault_test" "$1" "$2" "${3//$'\t'/ }" \
    >>"$fault_file"
}

# Rows of an earlier run must not outlive a run that ends before its first row.
[ -z "$results_dir" ] || rm -f "$results_dir/$fault_section.$fault_test.tsv"

# fault_die CHECK: the test cannot go on; the table says so.
fault_die() {
  fault_row FAIL "$1" "the test could not go on"
  e2e_die "$1"
}

# fault_record OUTCOME CHECK DETAIL: one row of the table (OUTCOME is PASS, FAIL or INFO).
fault_record() {
  local outcome=$1 check=$2 detail=${3:-}
  fault_results+=("$outcome $check${detail:+ ($detail)}")
  fault_row "$outcome" "$check" "$detail"
  case $outcome in
    FAIL) e2e_fail "$check${detail:+ ($detail)}" ;;
    *) e2e_log "$outcome: $check${detail:+ ($detail)}" ;;
  esac
}
fault_pass() { fault_record PASS "$@"; }
fault_check_fail() { fault_record FAIL "$@"; }

# fault_skipped REASON: notes the skip in the results, then skips (so does every skip of the
# e2e library).
e2e_on_skip() { fault_row SKIP "$1" ""; }
fault_skipped() { e2e_skip "$1"; }

fault_finish() {
  # Gateways built with a sanitizer report on standard error; any report is a failure.
  local f reports=""
  for f in "$e2e_dir"/gw-*.err "$e2e_dir"/skypesim-*.err; do
    [ -f "$f" ] || continue
    grep -qE 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|WARNING: ThreadSanitizer' "$f" &&
      reports+=" ${f##*/}"
  done
  if [ -n "$reports" ]; then
    fault_check_fail "no sanitizer report from the programs" "reports in:$reports"
  fi
  echo
  echo "==== $fault_section $fault_test ===="
  printf '  %s\n' "${fault_results[@]}"
  if [ "$e2e_failed" -eq 0 ]; then e2e_log "all checks passed"; else e2e_log "some checks failed"; fi
  exit "$e2e_failed"
}

json_field() {
  $PY -c 'import json,sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("."):
    v = v.get(k, "") if isinstance(v, dict) else ""
print(v)' "$1" "$2" 2>/dev/null
}

# ---------------------------------------------------------------- hosts and programs
# Hosts are the e2e library's (NS_A is "A" and so on): network namespaces as root, else in a
# user namespace of this run.
# fault_ns_create LETTER: one more host.
fault_ns_create() { e2e_host_create "$1"; }
# fault_in HOST CMD...: runs CMD inside HOST.
fault_in() { e2e_host "$@"; }
# fault_listening HOST PORT: something listens on PORT inside HOST.
fault_listening() { [ -n "$(e2e_host "$1" ss -Hltn "sport = :$2" 2>/dev/null)" ]; }
fault_not_listening() { ! fault_listening "$@"; }

ATTACHED="notify from SkypeCom status chenge 1"
DETACHED="notify from SkypeCom status chenge 0"

fault_hosts() {
  e2e_init
  e2e_choose_hosts
  e2e_log "hosts: $e2e_host_mode"
  NS_A=A
  NS_B=B
  fault_ns_create "$NS_A" || fault_skipped "cannot make host A ($e2e_host_mode)"
  fault_ns_create "$NS_B" || fault_skipped "cannot make host B ($e2e_host_mode)"
  DESK_A="$e2e_dir/alice"
  DESK_B="$e2e_dir/bob"
  GW_A="$e2e_dir/gw-alice"
  GW_B="$e2e_dir/gw-bob"
  CTL="$e2e_dir/skypesim.ctl"
  mkdir -p "$GW_A" "$GW_B"
  install -d -m 700 "$DESK_A" "$DESK_B"
  printf '[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\nEVENTLOG=1\n[CLIENT]\nAUTOCONNECT=0\nAUTOCONNECTUSER=\n' \
    >"$GW_A/PontraForCVS.ini"
  printf '[SYSTEM]\nAPPMODE=0\nSOUNDMODE=0\nEVENTLOG=1\n[CLIENT]\nAUTOCONNECT=0\nAUTOCONNECTUSER=\n' \
    >"$GW_B/PontraForCVS.ini"
  e2e_messenger_config "$e2e_dir/skypesim.ini"
}

sim_runs=0
start_skypesim() {
  sim_runs=$((sim_runs + 1))
  rm -f "$CTL"
  e2e_start "skypesim-$sim_runs" "$skypesim" --config "$e2e_dir/skypesim.ini" --control "$CTL"
  sim_pid=$e2e_last_pid
  e2e_wait 15 "skypesim control socket" test -S "$CTL"
}

declare -A gw_runs=()
# start_gateway alice|bob: sets gw_a or gw_b, gw_out_a / gw_out_b (its trace) and gw_err_*.
start_gateway() {
  local who=$1 ns folder desk n
  if [ "$who" = alice ]; then ns=$NS_A folder=$GW_A desk=$DESK_A; else ns=$NS_B folder=$GW_B desk=$DESK_B; fi
  local -n in_host="e2e_host_$ns"
  n=$((${gw_runs[$who]:-0} + 1))
  gw_runs[$who]=$n
  if [ "$kind" = pontra ]; then
    e2e_start "gw-$who-$n" "${in_host[@]}" env QB_DESKTOP="$desk" QT_QPA_PLATFORM=offscreen \
      PONTRA_MESSAGEBOX=stderr XDG_RUNTIME_DIR="$folder" "$pontra" --config "$folder" -X473
  else
    e2e_start_gateway "gw-$who-$n" "${in_host[@]}" env QB_DESKTOP="$desk" "$gateway" -X473 \
      --config "$folder" --desktop "$desk" --open-when-connectable
  fi
  if [ "$who" = alice ]; then
    gw_a=$e2e_last_pid gw_out_a="$e2e_dir/gw-$who-$n.out" gw_err_a="$e2e_dir/gw-$who-$n.err"
  else
    gw_b=$e2e_last_pid gw_out_b="$e2e_dir/gw-$who-$n.out" gw_err_b="$e2e_dir/gw-$who-$n.err"
  fi
}

# wait_attached FILE MARK SECONDS
wait_attached() { e2e_wait "$3" "attach in $1" e2e_log_has "$1" "$2" "$ATTACHED"; }

# The gate is open when alice's side listens on 127.0.0.1:2401.
# The program's gate is opened on request, as a user would press the button.
wait_gate_open() {
  local deadline=$((SECONDS + ${1:-60}))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$kind" = pontra ] && timeout 5 "$pontractl" open --desktop "$DESK_A" >/dev/null 2>&1
    e2e_wait 3 "alice's gate open" fault_listening "$NS_A" 2401 && return 0
  done
  return 1
}
wait_gate_closed() { e2e_wait "${1:-30}" "alice's gate closed" fault_not_listening "$NS_A" 2401; }

# The whole two-host setting, attached and with the gate open; dies when it cannot be made.
fault_two_hosts() {
  fault_hosts
  start_skypesim || fault_die "skypesim did not start"
  start_gateway bob
  start_gateway alice
  wait_attached "$gw_out_a" 0 60 || fault_die "alice's gateway did not attach"
  wait_attached "$gw_out_b" 0 60 || fault_die "bob's gateway did not attach"
  wait_gate_open 60 || fault_die "alice's gate did not open"
}

service_runs=0
# start_service [ARGS...]: fault_tool serve in host B on 127.0.0.1:2401; sets service_pid/out.
start_service() {
  service_runs=$((service_runs + 1))
  e2e_start "service-$service_runs" "${e2e_host_B[@]}" "${FT[@]}" --timeout 60 --deadline 3600 \
    serve "$@"
  service_pid=$e2e_last_pid
  service_out="$e2e_dir/service-$service_runs.out"
  e2e_wait 15 "the service listening in B" fault_listening "$NS_B" 2401
}

stop_service() {
  [ -n "${service_pid:-}" ] || return 0
  e2e_stop_group "$service_pid"
  e2e_forget "$service_pid"
  service_pid=""
  e2e_wait 15 "port 2401 free in B" fault_not_listening "$NS_B" 2401
}

# run_client ARGS...: fault_tool run in host A; prints its summary line.
run_client() { fault_in "$NS_A" "${FT[@]}" "$@" 2>>"$e2e_dir/client.err" | tail -n 1; }

# kill_hard PID: SIGKILL and reap.
kill_hard() {
  kill -KILL "$1" 2>/dev/null
  e2e_wait 10 "pid $1 to end" bash -c "! kill -0 $1 2>/dev/null"
  wait "$1" 2>/dev/null
  e2e_forget "$1"
}

# stop_gateways: SIGTERM both; each must end by itself with status 0.
stop_gateways() {
  local pid rc
  for pid in "$@"; do
    if [ "$kind" = pontra ]; then
      # The program ends on its quit control message, sent to its own desktop.
      local desk=$DESK_A
      [ "$pid" = "${gw_b:-}" ] && desk=$DESK_B
      timeout 5 "$pontractl" quit --desktop "$desk" >/dev/null 2>&1
    else
      kill -TERM "$pid" 2>/dev/null
    fi
    if e2e_wait 20 "gateway $pid to end" bash -c "! kill -0 $pid 2>/dev/null"; then
      wait "$pid"
      rc=$?
      [ "$rc" -eq 0 ] || fault_check_fail "gateway $pid ends with status 0 when asked to stop" "status $rc"
    else
      fault_check_fail "gateway $pid ends when asked to stop" "still running after 20 s"
    fi
    e2e_forget "$pid"
  done
}

# A transfer each way after a fault: proof that the tunnel works again.
# check_transfer CHECK SIZE [COUNT]
check_transfer() {
  local check=$1 size=$2 count=${3:-1} r
  r=$(run_client --timeout 60 --deadline 300 run --count "$count" --size "$size" --first-index 1000)
  echo "  client: $r"
  if [ "$(json_field "$r" ok)" = True ]; then
    fault_pass "$check" "$count x $size bytes each way, byte-exact"
  else
    fault_check_fail "$check" "$(json_field "$r" failures | cut -c 1-200)"
  fi
}
