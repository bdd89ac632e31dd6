#!/usr/bin/env bash
# End-to-end test: two hosts in network namespaces, the messenger substitute in between, a
# client-mode gateway for alice in host A and a server-mode gateway for bob in host B, where a
# cvs pserver listens on 127.0.0.1:2401. Checks a cvs checkout and commit through the tunnel,
# byte-exact plain transfers both ways, the refused-service path, a second connection, a
# slow reader, readers that stall for 40 s followed by compressed cvs work and a refused
# login, and a messenger restart. Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: cvs_tunnel_test.sh --skypesim PATH --gateway PATH [--kind headless|pontra]
#          [--pontractl PATH] [--only STEPS] [--screen offscreen|xvfb|display]
#          [--screenshots DIR] [--linger SECONDS]
#   --kind headless  the gateway is pontra-headless (opens the gate by itself)
#   --kind pontra    the gateway is the real program; the gate is opened with "pontractl open"
#   --only STEPS     after the cvs checkout and commit, only these of the further steps
#                    (comma-separated: checkout2,transfers,refused,slow,stall,restart; "cvs" for
#                    none of them, a quick demonstration)
#   --screen         where the program's windows go (kind pontra): Qt's offscreen platform
#                    (default), a virtual X screen per host, or $DISPLAY
#   --screenshots    save both windows as PNG files there (needs --screen xvfb)
#   --linger         keep the programs running that long at the end (to look at the windows)
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
e2e_userns_enter "$@"

kind=headless
gateway=""
skypesim=""
pontractl=""
only=""
screen=offscreen
shots=""
linger=0
while [ $# -gt 0 ]; do
  case $1 in
    --kind) kind=$2; shift 2 ;;
    --gateway) gateway=$2; shift 2 ;;
    --skypesim) skypesim=$2; shift 2 ;;
    --pontractl) pontractl=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --screen) screen=$2; shift 2 ;;
    --screenshots) shots=$2; shift 2 ;;
    --linger) linger=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$gateway" ] || { echo "--gateway must name an executable" >&2; exit 2; }
[ -x "$skypesim" ] || { echo "--skypesim must name an executable" >&2; exit 2; }
case $kind in
  headless) ;;
  pontra) [ -x "$pontractl" ] || { echo "--kind pontra needs --pontractl" >&2; exit 2; } ;;
  *) echo "--kind is headless or pontra" >&2; exit 2 ;;
esac
case $screen in
  offscreen) ;;
  xvfb)
    if ! command -v Xvfb >/dev/null || ! command -v xwd >/dev/null; then
      echo "--screen xvfb needs Xvfb and xwd: run scripts/deps" >&2
      exit 1
    fi
    ;;
  display) [ -n "${DISPLAY:-}" ] || { echo "--screen display needs \$DISPLAY" >&2; exit 2; } ;;
  *) echo "--screen is offscreen, xvfb or display" >&2; exit 2 ;;
esac
[ -z "$shots" ] || [ "$screen" = xvfb ] || { echo "--screenshots needs --screen xvfb" >&2; exit 2; }
if ! [[ $linger =~ ^[0-9]+$ ]] || [ "$linger" -gt 3600 ]; then
  echo "--linger takes 0 to 3600 seconds" >&2
  exit 2
fi
for tool in cvs socat ss python3 setsid timeout sha256sum; do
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
# Without root the pserver can only run its sessions as this user.
as_cvs_user=()
if [ "$(id -u)" -eq 0 ]; then
  cvs_system_user=nobody
  as_cvs_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
else
  cvs_system_user=$(id -un)
fi

DESK_A="$e2e_dir/alice"
DESK_B="$e2e_dir/bob"
GW_A="$e2e_dir/gw-alice"
GW_B="$e2e_dir/gw-bob"
REPO="$e2e_dir/repo"
CONTENT="$e2e_dir/content"
CTL="$e2e_dir/skypesim.ctl"
mkdir -p "$GW_A" "$GW_B" "$CONTENT/mod"
install -d -m 700 "$DESK_A" "$DESK_B"

results=()
pass() { results+=("PASS $1"); e2e_log "PASS: $1"; }
check_fail() { results+=("FAIL $1"); e2e_fail "$1"; }

# ---------------------------------------------------------------- repository in host B
CVS_USER=e2e
CVS_PASS=$($PY -c 'import secrets; print(secrets.token_hex(12))')

make_repository() {
  cvs -Q -d "$REPO" init || return 1
  local hash
  hash=$($PY -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_SHA512)))' "$CVS_PASS") || return 1
  # The pserver runs each session as that system user: the repository must be writable by it.
  printf '%s:%s:%s\n' "$CVS_USER" "$hash" "$cvs_system_user" >"$REPO/CVSROOT/passwd"

  local m="$CONTENT/mod"
  mkdir -p "$m/docs/deep"
  printf 'The tunnel test module.\nSecond line.\n' >"$m/readme.txt"
  printf '日本語のテキスト: ゲートは開いています。\n二行目\n' >"$m/docs/notes-ja.txt"
  : >"$m/docs/empty.txt"
  $PY -c 'import sys; sys.stdout.writelines("line %06d of a longer text file\n" % i for i in range(8000))' >"$m/docs/deep/long.txt"
  (cd "$m" && cvs -Q -d "$REPO" import -m "initial import" mod e2e start) || return 1
  local wc="$e2e_dir/setup-wc"
  (cd "$e2e_dir" && cvs -Q -d "$REPO" checkout -d setup-wc mod) || return 1
  head -c 2097152 /dev/urandom >"$m/data.bin"
  cp "$m/data.bin" "$wc/data.bin"
  (cd "$wc" && cvs -Q add -kb data.bin && cvs -Q commit -m "binary file" data.bin) || return 1
  rm -rf "$wc"
  if [ "$(id -u)" -eq 0 ]; then chown -R nobody:nogroup "$REPO"; fi
}

start_cvs_service() {
  # socat sometimes drops the last reply of a child that exits right after it (a refused login
  # loses its "I HATE YOU"); a shell that outlives the pserver a moment keeps the reply.
  e2e_start cvs-pserver "${IN_B[@]}" socat TCP-LISTEN:2401,bind=127.0.0.1,reuseaddr,fork \
    SYSTEM:"cvs -f --allow-root=$REPO pserver; sleep 0.2"
  cvs_pid=$e2e_last_pid
  e2e_wait 15 "cvs pserver listening in host B" e2e_listening B 2401
}

stop_service() {
  local pid=$1
  e2e_stop_group "$pid"
  e2e_forget "$pid"
  e2e_wait 15 "port 2401 free in host B" e2e_not_listening B 2401
}

# ---------------------------------------------------------------- the messenger substitute
e2e_messenger_config "$e2e_dir/skypesim.ini"

start_skypesim() {
  e2e_start "skypesim-$1" "$skypesim" --config "$e2e_dir/skypesim.ini" --control "$CTL"
  sim_pid=$e2e_last_pid
  e2e_wait 15 "skypesim control socket" test -S "$CTL"
}

stop_skypesim() {
  timeout 5 "$skypesim" ctl "$CTL" stop >/dev/null 2>&1
  e2e_wait 10 "skypesim to end" bash -c "! kill -0 $sim_pid 2>/dev/null" || true
  e2e_stop_pid "$sim_pid"
  e2e_forget "$sim_pid"
  rm -f "$CTL"
}

# ---------------------------------------------------------------- the two gateways
write_settings() {
  printf '[SYSTEM]\nAPPMODE=%s\nSOUNDMODE=0\nEVENTLOG=1\n[CLIENT]\nAUTOCONNECT=0\nAUTOCONNECTUSER=\n' \
    "$2" >"$1/PontraForCVS.ini"
}
write_settings "$GW_A" 1
write_settings "$GW_B" 0

# A virtual X screen inside host LETTER; sets xdisplay to its number.
start_xvfb() {  # NAME LETTER
  local file="$e2e_dir/$1.display"
  # shellcheck disable=SC2178  # a name reference to an array
  local -n prefix="IN_$2"
  : >"$file"
  setsid "${prefix[@]}" Xvfb -displayfd 3 -screen 0 640x240x24 -nolisten tcp \
    3>"$file" >"$e2e_dir/$1.out" 2>"$e2e_dir/$1.err" </dev/null &
  e2e_pids+=("$!")
  e2e_logs+=("$e2e_dir/$1.err")
  e2e_wait 20 "virtual screen $1" test -s "$file" || return 1
  xdisplay=$(head -n 1 "$file")
}

declare -A gateway_display=()
start_gateway() {  # NAME LETTER FOLDER DESKTOP
  local name=$1 host=$2 folder=$3 desk=$4
  # shellcheck disable=SC2178  # a name reference to an array
  local -n prefix="IN_$host"
  if [ "$kind" = headless ]; then
    e2e_start_gateway "$name" "${prefix[@]}" env QB_DESKTOP="$desk" "$gateway" -X473 \
      --config "$folder" --desktop "$desk" --open-when-connectable
    e2e_last_gateway=$e2e_last_pid
    return
  fi
  local screen_env=(QT_QPA_PLATFORM=offscreen)
  case $screen in
    xvfb)
      start_xvfb "screen-$name" "$host" || e2e_die "no virtual screen for $name"
      gateway_display[$name]=$xdisplay
      screen_env=(QT_QPA_PLATFORM=xcb DISPLAY=":$xdisplay")
      ;;
    display) screen_env=(QT_QPA_PLATFORM=xcb DISPLAY="$DISPLAY") ;;
  esac
  e2e_start "$name" "${prefix[@]}" env QB_DESKTOP="$desk" "${screen_env[@]}" \
    "$gateway" --config "$folder" -X473
  e2e_last_gateway=$e2e_last_pid
}

# Saves the window of gateway NAME (host LETTER) as DIR/FILE.png.
screenshot() {  # NAME LETTER FILE
  [ -n "$shots" ] || return 0
  mkdir -p "$shots"
  local dump="$e2e_dir/$3.xwd"
  if e2e_host "$2" env DISPLAY=":${gateway_display[$1]}" timeout 10 xwd -root -silent \
    >"$dump" && "$PY" "$here/xwd2png.py" "$dump" "$shots/$3.png" --crop; then
    e2e_log "screenshot: $shots/$3.png"
  else
    check_fail "screenshot of $1"
  fi
}

ATTACHED="notify from SkypeCom status chenge 1"
DETACHED="notify from SkypeCom status chenge 0"

# Opens alice's gate and waits until her side listens on 2401.
open_gate() {
  local deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ "$kind" = pontra ]; then
      timeout 5 "$pontractl" open --desktop "$DESK_A" >/dev/null 2>&1
    fi
    if e2e_wait 3 "alice's gateway listening on 2401" e2e_listening A 2401; then
      return 0
    fi
  done
  return 1
}

in_a() { "${IN_A[@]}" "$@"; }

CVSROOT_A=":pserver:$CVS_USER@127.0.0.1:$REPO"
cvs_env=(env HOME="$e2e_dir/a" CVS_PASSFILE="$e2e_dir/a/.cvspass")
cvs_z=-z0  # compression of the cvs commands in A
cvs_a() {  # runs cvs in host A, in the folder $e2e_dir/a
  (cd "$e2e_dir/a" && in_a "${cvs_env[@]}" timeout 180 cvs -f "$cvs_z" -d "$CVSROOT_A" "$@")
}
cvs_login() {
  (cd "$e2e_dir/a" && in_a "${cvs_env[@]}" timeout 60 cvs -f -d \
    ":pserver:$CVS_USER:$CVS_PASS@127.0.0.1:$REPO" login) >"$e2e_dir/cvs-login.log" 2>&1
}

throughput=()

# ---------------------------------------------------------------- steps
step_checkout() {  # [LABEL]
  local label=${1:-cvs checkout in A returns the repository byte for byte}
  rm -rf "$e2e_dir/a/wc"
  local begin=$SECONDS
  if ! cvs_a -Q checkout -d wc mod >"$e2e_dir/cvs-checkout.log" 2>&1; then
    cat "$e2e_dir/cvs-checkout.log"
    check_fail "cvs checkout through the tunnel"
    return 1
  fi
  if diff -r --exclude=CVS "$CONTENT/mod" "$e2e_dir/a/wc" >"$e2e_dir/diff.log" 2>&1 &&
    cmp -s "$CONTENT/mod/data.bin" "$e2e_dir/a/wc/data.bin"; then
    local bytes
    bytes=$(du -sb --exclude=CVS "$e2e_dir/a/wc" | cut -f1)
    pass "$label ($bytes bytes)"
    throughput+=("cvs checkout: $bytes bytes in about $((SECONDS - begin)) s")
  else
    head -n 20 "$e2e_dir/diff.log"
    check_fail "checked-out files differ from the repository content"
    return 1
  fi
}

step_commit() {  # [LABEL]
  local label=${1:-cvs commit from A lands in the repository in B}
  local token line
  token=$($PY -c 'import secrets; print(secrets.token_hex(6))')
  line="changed in host A, $token"
  printf '%s\n' "$line" >>"$e2e_dir/a/wc/readme.txt"
  if ! (cd "$e2e_dir/a/wc" && in_a "${cvs_env[@]}" timeout 120 cvs -f "$cvs_z" -Q commit \
    -m "e2e commit $token" readme.txt) >"$e2e_dir/cvs-commit.log" 2>&1; then
    cat "$e2e_dir/cvs-commit.log"
    check_fail "cvs commit through the tunnel"
    return 1
  fi
  # Read the repository in B directly, as the user the pserver runs as.
  local landed
  landed=$(cd "$e2e_dir" && "${as_cvs_user[@]}" env HOME="$e2e_dir" cvs -f -Q -d "$REPO" checkout -p mod/readme.txt 2>"$e2e_dir/cvs-verify.log")
  if [ "$landed" = "$(cat "$e2e_dir/a/wc/readme.txt")" ] &&
    grep -qF "e2e commit $token" "$REPO/mod/readme.txt,v"; then
    pass "$label"
    printf '%s\n' "$line" >>"$CONTENT/mod/readme.txt"
  else
    cat "$e2e_dir/cvs-verify.log"
    check_fail "the commit is not in the repository in B"
    return 1
  fi
}

json_field() { $PY -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"; }

# A duplex transfer of SIZE bytes each way; NAME labels the result.
duplex_transfer() {  # NAME SIZE
  local name=$1 size=$2 client server
  client=$(in_a "${TOOL[@]}" --timeout 120 --deadline 300 duplex --size "$size" 2>&1 | tail -n 1)
  e2e_wait 30 "the duplex service to report" bash -c "[ \$(wc -l <'$e2e_dir/service.out') -ge $3 ]"
  server=$(sed -n "$3p" "$e2e_dir/service.out")
  echo "  client: $client"
  echo "  server: $server"
  # Each side checks every byte it receives against the pattern the other side sends.
  if [ "$(json_field "$client" ok)" = True ] && [ "$(json_field "$server" ok)" = True ]; then
    pass "$name"
    throughput+=("$name: A->B $(json_field "$server" received_bytes_per_s) bytes/s, B->A $(json_field "$client" received_bytes_per_s) bytes/s")
    return 0
  fi
  check_fail "$name"
  return 1
}

# The plain TCP steps take port 2401 in B from the cvs service.
stop_cvs_service() {
  [ -n "$cvs_pid" ] || return 0
  stop_service "$cvs_pid" || { check_fail "stopping the cvs service"; return 1; }
  cvs_pid=""
}

step_plain_transfers() {
  stop_cvs_service || return 1
  e2e_start service "${IN_B[@]}" "${TOOL[@]}" --timeout 120 --deadline 600 serve-duplex \
    --size 5242880 --count 2
  service_pid=$e2e_last_pid
  e2e_wait 15 "the duplex service listening in B" e2e_listening B 2401 ||
    { check_fail "duplex service did not start"; return 1; }
  duplex_transfer "5 MB each way at once is byte-exact" 5242880 1
  duplex_transfer "a second connection after the first works" 5242880 2
  e2e_stop_group "$service_pid"
  e2e_forget "$service_pid"
}

step_refused_service() {
  stop_cvs_service || return 1
  e2e_wait 15 "port 2401 free in B" e2e_not_listening B 2401
  local r
  r=$(in_a "${TOOL[@]}" --timeout 20 --deadline 60 expect-closed 2>&1 | tail -n 1)
  echo "  $r"
  if [ "$(json_field "$r" ok)" = True ]; then
    pass "with the service stopped in B the connection in A is closed ($(json_field "$r" how), $(json_field "$r" seconds) s)"
  else
    check_fail "with the service stopped in B the connection in A stays open"
  fi
  if grep -qF "connect failed" "$GW_B"/LOG*.log 2>/dev/null; then
    pass "B's event log names the failed connect"
  else
    check_fail "B's event log has no failed-connect line"
  fi
}

# Small TCP buffers in both hosts (only inside this run's namespaces), so that a slow reader
# holds up the tunnel itself instead of megabytes of kernel buffers. With "restore" the values
# saved before come back.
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

# A reader in B that takes SIZE bytes at RATE bytes/s with two pauses; every byte must arrive in
# order. LABEL names the case in the results.
slow_reader() {  # LABEL SIZE RATE PAUSE_SECONDS RCVBUF
  local label=$1 size=$2 rate=$3 pause=$4 rcvbuf=$5
  : >"$e2e_dir/slow.out"
  e2e_start slow "${IN_B[@]}" "${TOOL[@]}" --timeout 200 --deadline 400 serve-slow \
    --size "$size" --rate "$rate" --pauses 2 --pause-seconds "$pause" --rcvbuf "$rcvbuf"
  local slow_pid=$e2e_last_pid
  e2e_wait 15 "the slow reader listening in B" e2e_listening B 2401 ||
    { check_fail "slow reader did not start"; return 1; }
  local sender reader
  sender=$(in_a "${TOOL[@]}" --timeout 300 --deadline 400 send --size "$size" 2>&1 | tail -n 1)
  e2e_wait 60 "the slow reader to report" test -s "$e2e_dir/slow.out"
  reader=$(tail -n 1 "$e2e_dir/slow.out")
  echo "  sender: $sender"
  echo "  reader: $reader"
  if [ "$(json_field "$reader" ok)" = True ] && [ "$(json_field "$sender" ok)" = True ]; then
    pass "$label (the sender in A was held up for $(json_field "$sender" send_seconds) s)"
  else
    check_fail "$label: the reader lost or reordered data"
  fi
  e2e_stop_group "$slow_pid"
  e2e_forget "$slow_pid"
}

# The readers take a small part of what the tunnel carries (some 8 MB/s at the default pace), so
# that the data backs up into it.
step_slow_reader() {
  stop_cvs_service || return 1
  slow_reader "a slow reader in B (150 KB/s, two 3 s pauses) gets all 3 MB in order" 3145728 153600 3 0
  # With small buffers the tunnel's own queues must hold the data back.
  if tcp_buffers small; then
    slow_reader "with small TCP buffers a slow reader (100 KB/s, two 0.5 s pauses) gets all 2 MB in order" \
      2097152 102400 0.5 16384
    tcp_buffers restore || check_fail "restoring the TCP buffer sizes"
  else
    e2e_log "note: the TCP buffer sizes cannot be changed here; the small-buffer case is left out"
  fi
}

# Both readers of one connection stop for 40 s in the middle of 10 MB each way, with small
# receive buffers so that the gateways' writes wait: every byte must arrive, each gateway must
# say that it waits (a line every 10 s, at least three), and cvs must work at once afterwards.
STALL_SECONDS=40
step_stall() {
  stop_cvs_service || return 1
  local size=10485760 half=5242880 begin=$SECONDS client server
  local ma mb
  ma=$(e2e_lines "$e2e_dir/gw-alice.out")
  mb=$(e2e_lines "$e2e_dir/gw-bob.out")
  e2e_start stall-service "${IN_B[@]}" "${TOOL[@]}" --timeout 180 --deadline 600 serve-duplex \
    --size "$size" --pause-at "$half" --pause-seconds "$STALL_SECONDS" --rcvbuf 65536
  local pid=$e2e_last_pid
  e2e_wait 15 "the stalling service listening in B" e2e_listening B 2401 ||
    { check_fail "stalling service did not start"; return 1; }
  client=$(in_a "${TOOL[@]}" --timeout 180 --deadline 600 duplex --size "$size" \
    --pause-at "$half" --pause-seconds "$STALL_SECONDS" --rcvbuf 65536 2>&1 | tail -n 1)
  e2e_wait 30 "the stalling service to report" test -s "$e2e_dir/stall-service.out"
  server=$(tail -n 1 "$e2e_dir/stall-service.out")
  echo "  client: $client"
  echo "  server: $server"
  if [ "$(json_field "$client" ok)" = True ] && [ "$(json_field "$server" ok)" = True ]; then
    pass "readers that stop for ${STALL_SECONDS} s in the middle of 10 MB, in each direction, get every byte ($((SECONDS - begin)) s)"
  else
    check_fail "readers that stop for ${STALL_SECONDS} s in the middle of 10 MB lose their connection or data"
  fi
  e2e_stop_group "$pid"
  e2e_forget "$pid"
  local wa wb
  wa=$(tail -n "+$((ma + 1))" "$e2e_dir/gw-alice.out" | grep -cF "Thread:send waits for the local program")
  wb=$(tail -n "+$((mb + 1))" "$e2e_dir/gw-bob.out" | grep -cF "Thread:send waits for the local program")
  if [ "$wa" -ge 3 ] && [ "$wb" -ge 3 ]; then
    pass "both gateways trace their waiting writes every 10 s (A: $wa lines, B: $wb lines)"
  else
    check_fail "a gateway did not trace its waiting write (A: $wa lines, B: $wb lines)"
  fi
  step_after_stall
}

# Right after the stall, what a cvs user does: a compressed checkout and commit, and a login
# with a wrong password, each answered promptly.
step_after_stall() {
  start_cvs_service || { check_fail "the cvs pserver did not start again"; return 1; }
  local begin=$SECONDS
  cvs_z=-z6
  step_checkout "after the stall, cvs -z6 checkout in A returns the repository byte for byte" &&
    step_commit "after the stall, cvs -z6 commit from A lands in the repository in B"
  cvs_z=-z0
  pass_took "compressed checkout and commit after the stall" $((SECONDS - begin))
  begin=$SECONDS
  local rc=0
  (cd "$e2e_dir/a" && in_a "${cvs_env[@]}" timeout 60 cvs -f -d \
    ":pserver:$CVS_USER:wrong-$CVS_PASS@127.0.0.1:$REPO" login) >"$e2e_dir/cvs-badlogin.log" 2>&1 ||
    rc=$?
  local took=$((SECONDS - begin))
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && grep -qi "rejected" "$e2e_dir/cvs-badlogin.log" &&
    [ "$took" -le 20 ]; then
    pass "after the stall, cvs login with a wrong password is refused in ${took} s"
  else
    cat "$e2e_dir/cvs-badlogin.log"
    check_fail "cvs login with a wrong password after the stall (status $rc after ${took} s)"
  fi
}

pass_took() { throughput+=("$1: $2 s"); }

step_messenger_restart() {
  stop_cvs_service || return 1
  local ma mb
  ma=$(e2e_lines "$e2e_dir/gw-alice.out")
  mb=$(e2e_lines "$e2e_dir/gw-bob.out")
  stop_skypesim
  if e2e_wait 60 "alice detached" e2e_log_has "$e2e_dir/gw-alice.out" "$ma" "$DETACHED" &&
    e2e_wait 60 "bob detached" e2e_log_has "$e2e_dir/gw-bob.out" "$mb" "$DETACHED"; then
    pass "with the messenger stopped both gateways go back to not attached"
  else
    check_fail "a gateway did not notice the messenger stopping"
  fi
  e2e_wait 30 "alice's listener to close" e2e_not_listening A 2401 ||
    check_fail "alice's listener stayed open without the messenger"
  ma=$(e2e_lines "$e2e_dir/gw-alice.out")
  mb=$(e2e_lines "$e2e_dir/gw-bob.out")
  start_skypesim 2 || { check_fail "skypesim did not start again"; return 1; }
  if e2e_wait 60 "alice attached again" e2e_log_has "$e2e_dir/gw-alice.out" "$ma" "$ATTACHED" &&
    e2e_wait 60 "bob attached again" e2e_log_has "$e2e_dir/gw-bob.out" "$mb" "$ATTACHED"; then
    pass "with the messenger back both gateways attach again"
  else
    check_fail "a gateway did not attach again"
    return 1
  fi
  open_gate || { check_fail "the gate did not open again"; return 1; }
  e2e_start service2 "${IN_B[@]}" "${TOOL[@]}" --timeout 120 --deadline 300 serve-duplex \
    --size 1048576 --count 1
  local pid=$e2e_last_pid
  e2e_wait 15 "the duplex service listening in B" e2e_listening B 2401
  local client server
  client=$(in_a "${TOOL[@]}" --timeout 120 --deadline 300 duplex --size 1048576 2>&1 | tail -n 1)
  e2e_wait 30 "the service to report" test -s "$e2e_dir/service2.out"
  server=$(tail -n 1 "$e2e_dir/service2.out")
  echo "  client: $client"
  echo "  server: $server"
  if [ "$(json_field "$client" ok)" = True ] && [ "$(json_field "$server" ok)" = True ]; then
    pass "after the messenger restart the tunnel carries 1 MB each way again"
  else
    check_fail "the tunnel does not work after the messenger restart"
  fi
  e2e_stop_group "$pid"
  e2e_forget "$pid"
}

# ---------------------------------------------------------------- run
make_repository >"$e2e_dir/setup.log" 2>&1 || { cat "$e2e_dir/setup.log"; e2e_die "cannot make the cvs repository"; }
mkdir -p "$e2e_dir/a"
chmod 755 "$e2e_dir/a"

start_skypesim 1 || e2e_die "skypesim did not start"
start_cvs_service || e2e_die "the cvs pserver did not start in host B"
start_gateway gw-bob B "$GW_B" "$DESK_B"
gw_b=$e2e_last_gateway
start_gateway gw-alice A "$GW_A" "$DESK_A"
gw_a=$e2e_last_gateway

e2e_wait 60 "alice attached" e2e_log_has "$e2e_dir/gw-alice.out" 0 "$ATTACHED" || e2e_die "alice's gateway did not attach"
e2e_wait 60 "bob attached" e2e_log_has "$e2e_dir/gw-bob.out" 0 "$ATTACHED" || e2e_die "bob's gateway did not attach"
pass "both gateways attach to the messenger"
open_gate || e2e_die "alice's gate did not open (no listener on 2401 in host A)"
pass "alice's gate opens and her side listens on 127.0.0.1:2401"

if cvs_login; then
  pass "cvs login through the tunnel"
else
  cat "$e2e_dir/cvs-login.log"
  check_fail "cvs login through the tunnel"
fi
step_checkout && step_commit
screenshot gw-alice A client-alice
screenshot gw-bob B server-bob
wanted() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }
wanted checkout2 && step_checkout "a second cvs checkout, after the commit, is byte for byte"
wanted transfers && step_plain_transfers
wanted refused && step_refused_service
wanted slow && step_slow_reader
wanted stall && step_stall
wanted restart && step_messenger_restart

e2e_alive "$gw_a" || check_fail "alice's gateway ended during the run"
e2e_alive "$gw_b" || check_fail "bob's gateway ended during the run"
if grep -qF "ENQUE ENTRY_OVER" "$e2e_dir/gw-alice.out" "$e2e_dir/gw-bob.out"; then
  check_fail "a gateway refused a packet with a full queue (ENQUE ENTRY_OVER in its trace)"
else
  pass "no queue-full refusal (ENQUE ENTRY_OVER) in either gateway's trace"
fi

if [ "$linger" -gt 0 ]; then
  e2e_log "the gateways keep running for $linger s"
  sleep "$linger"
fi

# Both gateways end cleanly: the headless one on SIGTERM, the program on its quit message.
if [ "$kind" = headless ]; then
  kill -TERM "$gw_a" "$gw_b" 2>/dev/null
else
  timeout 5 "$pontractl" quit --desktop "$DESK_A" >/dev/null 2>&1
  timeout 5 "$pontractl" quit --desktop "$DESK_B" >/dev/null 2>&1
fi
for pid in "$gw_a" "$gw_b"; do
  if e2e_wait 20 "gateway $pid to end" bash -c "! kill -0 $pid 2>/dev/null"; then
    wait "$pid"
    rc=$?
    [ "$rc" -eq 0 ] || check_fail "gateway $pid ended with status $rc when asked to stop"
  else
    check_fail "gateway $pid did not end when asked to stop"
  fi
  e2e_forget "$pid"
done

echo
echo "==== end-to-end results ($kind gateway) ===="
printf '  %s\n' "${results[@]}"
if [ ${#throughput[@]} -gt 0 ]; then
  echo "==== throughput seen ===="
  printf '  %s\n' "${throughput[@]}"
fi
if [ "$e2e_failed" -eq 0 ]; then e2e_log "all checks passed"; else e2e_log "some checks failed"; fi
exit "$e2e_failed"
