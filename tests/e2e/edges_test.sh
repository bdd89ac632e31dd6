#!/usr/bin/env bash
# The edges of the five programs: --version prints the About dialog's line, a bad argument one
# line that points to --help with status 2, SIGHUP ends pontra and pontra-headless as SIGTERM
# does (pontra's sounds folder in $TMPDIR, removed), a second pontra stopped with SIGTERM while
# it shows that a copy runs ends with 0, and the control commands that reach nothing end with 1.
#
# usage: edges_test.sh --gateway PONTRA_HEADLESS --pontractl PONTRACTL --skypesim SKYPESIM
#          --xmppmessenger XMPPMESSENGER [--pontra PONTRA]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

gateway="" pontractl="" skypesim="" xmpp="" pontra=""
while [ $# -gt 0 ]; do
  case $1 in
    --gateway) gateway=$2; shift 2 ;;
    --pontractl) pontractl=$2; shift 2 ;;
    --skypesim) skypesim=$2; shift 2 ;;
    --xmppmessenger) xmpp=$2; shift 2 ;;
    --pontra) pontra=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
programs=("$gateway" "$pontractl" "$skypesim")
[ -z "$xmpp" ] || programs+=("$xmpp")
[ -z "$pontra" ] || programs+=("$pontra")
for p in "${programs[@]}"; do
  [ -x "$p" ] || { echo "every program given must be an executable: $p" >&2; exit 2; }
done

e2e_init
results=()
pass() { results+=("PASS $1"); e2e_log "PASS: $1"; }
check_fail() { results+=("FAIL $1"); e2e_fail "$1"; }

# Each program runs with a home, folders and a desktop of the run's own.
export HOME=$e2e_dir/home XDG_CONFIG_HOME=$e2e_dir/home/.config XDG_STATE_HOME=$e2e_dir/home/.state
export XDG_CACHE_HOME=$e2e_dir/home/.cache QB_DESKTOP=$e2e_dir/desk
unset XDG_RUNTIME_DIR
mkdir -p "$HOME"
install -d -m 700 "$QB_DESKTOP"
export QT_QPA_PLATFORM=offscreen

want_version="PontraForCVS Ⅱ Ver.:2- 1- 3- 138"
for p in "${programs[@]}"; do
  name=$(basename "$p")
  out=$(timeout 10 "$p" --version 2>"$e2e_dir/err")
  rc=$?
  if [ "$rc" -eq 0 ] && [ "$out" = "$want_version" ] && [ ! -s "$e2e_dir/err" ]; then
    pass "$name --version prints the About dialog's line"
  else
    check_fail "$name --version: status $rc, '$out', $(head -c 200 "$e2e_dir/err")"
  fi
  timeout 10 "$p" --no-such-option >"$e2e_dir/out" 2>"$e2e_dir/err"
  rc=$?
  if [ "$rc" -eq 2 ] && [ "$(wc -l <"$e2e_dir/err")" -eq 1 ] && grep -qF "(see --help)" "$e2e_dir/err" &&
    [ ! -s "$e2e_dir/out" ]; then
    pass "$name: a bad argument gets one line, see --help, status 2"
  else
    check_fail "$name with a bad argument: status $rc, $(head -c 300 "$e2e_dir/err")"
  fi
done

# wait_line FILE TEXT: TEXT appears in FILE within 20 s.
wait_line() { e2e_wait 20 "'$2' in $1" grep -qF -- "$2" "$1"; }

# pontra-headless on a desktop without a messenger, ended by SIGHUP.
e2e_start headless "$gateway" --config "$e2e_dir/gw"
pid=$e2e_last_pid
if wait_line "$e2e_dir/headless.err" "waiting for the messenger on the desktop $QB_DESKTOP"; then
  pass "pontra-headless says which desktop it waits on"
else
  check_fail "pontra-headless never named its desktop: $(head -c 300 "$e2e_dir/headless.err")"
fi
kill -HUP "$pid"
wait "$pid"
rc=$?
e2e_forget "$pid"
if [ "$rc" -eq 0 ] && grep -qF "pontra-headless: stopped" "$e2e_dir/headless.err"; then
  pass "SIGHUP ends pontra-headless with status 0"
else
  check_fail "pontra-headless after SIGHUP: status $rc, $(tail -c 300 "$e2e_dir/headless.err")"
fi

out=$(timeout 20 "$pontractl" quit 2>&1)
rc=$?
if [ "$rc" -eq 1 ] && grep -qF "no gateway answered on $QB_DESKTOP" <<<"$out"; then
  pass "pontractl quit without a gateway: status 1 and a line"
else
  check_fail "pontractl quit without a gateway: status $rc, '$out'"
fi
out=$(timeout 10 "$skypesim" ctl "$e2e_dir/no.ctl" status 2>&1)
rc=$?
[ "$rc" -eq 1 ] && pass "skypesim ctl that reaches nothing: status 1" ||
  check_fail "skypesim ctl that reaches nothing: status $rc, '$out'"
if [ -n "$xmpp" ]; then
  printf '[XMPP]\nJID=a@example.org\nPASSWORDFILE=%s/pw\nCONTROL=%s/no.ctl\n' "$e2e_dir" "$e2e_dir" \
    >"$e2e_dir/x.ini"
  out=$(timeout 10 "$xmpp" ctl --config "$e2e_dir/x.ini" status 2>&1)
  rc=$?
  [ "$rc" -eq 1 ] && pass "xmppmessenger ctl that reaches no messenger: status 1" ||
    check_fail "xmppmessenger ctl that reaches no messenger: status $rc, '$out'"
fi

if [ -n "$pontra" ]; then
  tmp=$e2e_dir/tmp
  mkdir -p "$tmp"
  e2e_start pontra env TMPDIR="$tmp" "$pontra" --config "$e2e_dir/gw-pontra"
  pid=$e2e_last_pid
  e2e_wait 20 "pontra answering" bash -c "timeout 5 '$pontractl' status | grep -qxF 'program: pontra'" ||
    check_fail "pontra never answered the status query"
  sounds=$(find "$tmp" -maxdepth 1 -name 'pontra-sounds-*' | wc -l)
  [ "$sounds" -eq 1 ] && pass "pontra keeps its sounds in \$TMPDIR" ||
    check_fail "pontra made $sounds sounds folders in \$TMPDIR"

  # A second copy shows that one runs, and a SIGTERM meanwhile ends it normally.
  e2e_start second env TMPDIR="$tmp" "$pontra" --config "$e2e_dir/gw-pontra"
  second=$e2e_last_pid
  sleep 1.5
  if e2e_alive "$second"; then
    kill -TERM "$second"
    wait "$second"
    rc=$?
    [ "$rc" -eq 0 ] && pass "a second pontra stopped with SIGTERM ends with 0" ||
      check_fail "a second pontra stopped with SIGTERM ended with $rc"
  else
    wait "$second"
    check_fail "the second pontra did not wait at its message: status $?"
  fi
  e2e_forget "$second"

  kill -HUP "$pid"
  wait "$pid"
  rc=$?
  e2e_forget "$pid"
  left=$(find "$tmp" -maxdepth 1 -name 'pontra-sounds-*' | wc -l)
  if [ "$rc" -eq 0 ] && [ "$left" -eq 0 ]; then
    pass "SIGHUP ends pontra with status 0 and its sounds folder goes"
  else
    check_fail "pontra after SIGHUP: status $rc, $left sounds folders left"
  fi
fi

echo
echo "==== program edges ===="
printf '  %s\n' "${results[@]}"
[ "$e2e_failed" -eq 0 ]
