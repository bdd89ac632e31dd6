#!/usr/bin/env bash
# pontra-headless on its own (no messenger, no namespaces): --help, bad arguments (status 2),
# an unusable desktop or folder (status 1, a clear message), the four places of the settings and
# the log (installed with nothing beside it: XDG folders; a settings file beside the program:
# there; --config DIR: DIR; a folder that cannot be made: an error), one gateway per desktop, the
# trace on standard error only with -X473, and a clean end on --quit-after, SIGTERM and the quit
# control message. HOME and the XDG variables point into the test's own folder.
#
# usage: headless_cli_test.sh PONTRA_HEADLESS [PONTRACTL]
set -uo pipefail
gateway=$1
pontractl=${2:-}
[ -x "$gateway" ] || { echo "usage: $0 PONTRA_HEADLESS [PONTRACTL]" >&2; exit 2; }

work=$(mktemp -d /tmp/pontra-headless-cli.XXXXXX)
pids=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf -- "$work"
}
trap cleanup EXIT

failed=0
fail() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok: $*"; }

export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_STATE_HOME
desk="$work/desk"
install -d -m 700 "$desk" "$HOME"
folder="$work/gw"
mkdir -p "$folder"
# write_ini FILE EVENTLOG
write_ini() {
  printf '[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\nEVENTLOG=%s\nOTHERKEY=kept\n[CLIENT]\nAUTOCONNECTUSER=bob\n' \
    "$2" >"$1"
}
write_ini "$folder/PontraForCVS.ini" 1
cp "$folder/PontraForCVS.ini" "$work/ini.before"
mode_of() { stat -c %a "$1" 2>/dev/null; }

# expect_status DESCRIPTION STATUS MESSAGE ARGS...: the status and MESSAGE on standard error.
expect_status() {
  local what=$1 want=$2 message=$3 rc
  shift 3
  timeout 10 "$gateway" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  if [ "$rc" -eq "$want" ] && grep -qF -- "$message" "$work/err" && [ ! -s "$work/out" ]; then
    ok "$what"
  else
    fail "$what: status $rc, stdout: $(head -c 200 "$work/out"), stderr: $(head -c 300 "$work/err")"
  fi
}

expect_status "unknown option" 2 "pontra-headless: unknown or incomplete option: --bogus" --bogus
expect_status "a bad argument points to --help" 2 "--bogus (see --help)" --bogus
if [ "$(wc -l <"$work/err")" -eq 1 ]; then
  ok "a bad argument gets one line, not the whole help"
else
  fail "a bad argument printed $(wc -l <"$work/err") lines: $(head -c 300 "$work/err")"
fi
expect_status "option without its value" 2 "unknown or incomplete option: --desktop" --desktop
expect_status "--config without its value" 2 "unknown or incomplete option: --config" --config
expect_status "non-numeric --quit-after" 2 "bad --quit-after value: 5s" --quit-after 5s
expect_status "zero --quit-after" 2 "bad --quit-after value: 0" --quit-after 0
install -d -m 777 "$work/open-desk"
expect_status "desktop writable by others" 1 \
  "pontra-headless: cannot open the desktop bus: desktop directory $work/open-desk is writable" \
  --config "$folder" --desktop "$work/open-desk"
: >"$work/plain-file"
expect_status "--config under a plain file" 1 \
  "pontra-headless: settings folder $work/plain-file/sub cannot be made: $work/plain-file exists and is not a directory" \
  --config "$work/plain-file/sub" --desktop "$desk"
XDG_STATE_HOME="$work/plain-file" expect_status "an XDG state folder that cannot be made" 1 \
  "pontra-headless: event-log folder $work/plain-file/pontra cannot be made: $work/plain-file exists and is not a directory" --desktop "$desk"

if timeout 10 "$gateway" --help --config "$work/named" >"$work/out" 2>"$work/err" &&
  grep -qF -- "-X473" "$work/out" && grep -qF -- "--config DIR" "$work/out" &&
  grep -qF "Settings file: $work/named/PontraForCVS.ini (named by --config)" "$work/out" &&
  grep -qF "Desktop:       " "$work/out" && [ ! -s "$work/err" ] && [ ! -e "$work/named" ]; then
  ok "--help names the switch, --config and the folders, and makes nothing"
else
  fail "--help: $(head -c 400 "$work/out") / $(head -c 200 "$work/err")"
fi

# wait_for FILE TEXT SECONDS
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}

# run NAME HOW PROGRAM ARGS...: starts PROGRAM on $desk, stops it by HOW (sigterm, message or
# quit-after, whose --quit-after the caller passes), sets rc; standard streams in NAME.out/.err.
run() {
  local name=$1 how=$2 program=$3 pid
  shift 3
  rc=-1
  "$program" --desktop "$desk" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  pid=$!
  pids+=("$pid")
  if ! wait_for "$work/$name.err" "pontra-headless: running" 20; then
    fail "$name: never reported running: $(head -c 300 "$work/$name.err")"
    return
  fi
  case $how in
    sigterm) kill -TERM "$pid" ;;
    message) timeout 10 "$pontractl" quit --desktop "$desk" >/dev/null 2>&1 ;;
  esac
  if ! wait_for "$work/$name.err" "pontra-headless: stopped" 20; then
    fail "$name: did not stop: $(tail -c 300 "$work/$name.err")"
    return
  fi
  wait "$pid"
  rc=$?
}

# ---- how it ends
for how in quit-after sigterm message; do
  [ "$how" = message ] && [ ! -x "$pontractl" ] && continue
  extra=()
  [ "$how" = quit-after ] && extra=(--quit-after 1)
  run "$how" "$how" "$gateway" --config "$folder" "${extra[@]}"
  case $how in
    sigterm) expected="signal: stopping" ;;
    message) expected="quit requested" ;;
    quit-after) expected="quit-after elapsed" ;;
  esac
  if [ "$rc" -eq 0 ] && grep -qF "pontra-headless: mode client" "$work/$how.err" &&
    grep -qF "pontra-headless: $expected" "$work/$how.err"; then
    ok "$how: ends with status 0 ($expected)"
  else
    fail "$how: status $rc, stderr: $(head -c 400 "$work/$how.err")"
  fi
done

# ---- the trace goes to standard error with -X473 only; standard output stays empty
run trace sigterm "$gateway" -X473 --config "$folder"
if [ "$rc" -eq 0 ] && grep -qF "********** Start MarloOne DEBUG MODE  *******" "$work/trace.err" &&
  grep -qxF "CurrentDir=$folder" "$work/trace.err" && [ ! -s "$work/trace.out" ] &&
  ! grep -qF "Start MarloOne" "$work/sigterm.err" && [ ! -s "$work/sigterm.out" ]; then
  ok "-X473 puts the trace on standard error; without it there is none"
else
  fail "trace: status $rc, with -X473: $(head -c 300 "$work/trace.err"), stdout: $(head -c 100 "$work/trace.out")"
fi

# ---- one gateway per desktop
"$gateway" --desktop "$desk" --config "$folder" >/dev/null 2>"$work/first.err" </dev/null &
first=$!
pids+=("$first")
if wait_for "$work/first.err" "pontra-headless: running" 20; then
  expect_status "a second gateway on the same desktop" 1 \
    "pontra-headless: another gateway already runs on the desktop $desk" \
    --desktop "$desk" --config "$work/second"
  kill -0 "$first" 2>/dev/null || fail "the first gateway ended when the second was refused"
else
  fail "the first gateway never ran: $(head -c 300 "$work/first.err")"
fi
kill -TERM "$first"
wait "$first"

# ---- where the settings and the log live
# --config DIR: both there (the log's closing line shows EVENTLOG=1 was read from there).
rm -f "$folder"/LOG*.log "$folder/PontraForTcp.ini"
run config sigterm "$gateway" --config "$folder"
if [ "$rc" -eq 0 ] && [ -f "$folder/LOG0.log" ] && [ -f "$folder/PontraForTcp.ini" ] &&
  grep -qF "settings $folder/PontraForCVS.ini" "$work/config.err"; then
  ok "--config DIR holds the settings and the log"
else
  fail "--config DIR: status $rc, $(ls "$folder"), $(head -c 300 "$work/config.err")"
fi
run fresh sigterm "$gateway" --config "$work/fresh/deeper"
if [ "$rc" -eq 0 ] && [ "$(mode_of "$work/fresh/deeper")" = 700 ] &&
  [ "$(mode_of "$work/fresh")" = 700 ]; then
  ok "--config makes a missing folder with mode 0700"
else
  fail "--config fresh: status $rc, modes $(mode_of "$work/fresh") $(mode_of "$work/fresh/deeper")"
fi

# Installed with nothing beside it: $HOME/.config/pontra and $HOME/.local/state/pontra.
mkdir -p "$HOME/.config/pontra"
write_ini "$HOME/.config/pontra/PontraForCVS.ini" 1
run xdg sigterm "$gateway"
state="$HOME/.local/state/pontra"
if [ "$rc" -eq 0 ] && grep -qF "settings $HOME/.config/pontra/PontraForCVS.ini" "$work/xdg.err" &&
  [ "$(mode_of "$state")" = 700 ] && [ "$(mode_of "$HOME/.local/state")" = 700 ] &&
  [ -f "$state/LOG0.log" ] && [ -f "$state/PontraForTcp.ini" ] &&
  [ ! -e "$HOME/.config/pontra/LOG0.log" ]; then
  ok "installed with nothing beside it: settings in ~/.config/pontra, the log in ~/.local/state/pontra"
else
  fail "XDG: status $rc, $(head -c 300 "$work/xdg.err"), state: $(ls -la "$state" 2>&1 | head -5)"
fi
XDG_CONFIG_HOME="$work/xdg-config" XDG_STATE_HOME="$work/xdg-state" run xdgvars sigterm "$gateway"
if [ "$rc" -eq 0 ] && grep -qF "settings $work/xdg-config/pontra/PontraForCVS.ini" "$work/xdgvars.err" &&
  [ "$(mode_of "$work/xdg-config/pontra")" = 700 ] && [ "$(mode_of "$work/xdg-state/pontra")" = 700 ]; then
  ok "\$XDG_CONFIG_HOME and \$XDG_STATE_HOME are used and made 0700"
else
  fail "XDG variables: status $rc, $(head -c 300 "$work/xdgvars.err")"
fi

# A settings file beside the program keeps everything there.
beside="$work/unpacked"
mkdir -p "$beside"
cp "$gateway" "$beside/pontra-headless"
write_ini "$beside/PontraForCVS.ini" 1
run beside sigterm "$beside/pontra-headless"
if [ "$rc" -eq 0 ] && grep -qF "settings $beside/PontraForCVS.ini" "$work/beside.err" &&
  [ -f "$beside/LOG0.log" ]; then
  ok "a settings file beside the program keeps the settings and the log there"
else
  fail "beside: status $rc, $(head -c 300 "$work/beside.err"), $(ls "$beside")"
fi

if cmp -s "$work/ini.before" "$folder/PontraForCVS.ini"; then
  ok "the settings file is left as it was"
else
  fail "the settings file changed: $(cat "$folder/PontraForCVS.ini")"
fi
exit "$failed"
