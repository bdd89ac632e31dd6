#!/usr/bin/env bash
# The headless gateway on its own (no messenger, no namespaces): bad arguments and a refused
# desktop end with a clear message and status 2; a good start runs, keeps the settings file
# as it was, and ends cleanly on --quit-after, on SIGTERM and on the quit control message.
#
# usage: headless_cli_test.sh PONTRA_HEADLESS [PONTRACTL]
set -uo pipefail
gateway=$1
pontractl=${2:-}
[ -x "$gateway" ] || { echo "usage: $0 PONTRA_HEADLESS [PONTRACTL]" >&2; exit 2; }

work=$(mktemp -d /tmp/pontra-headless-cli.XXXXXX)
pid=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf -- "$work"
}
trap cleanup EXIT

failed=0
fail() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok: $*"; }

folder="$work/gw"
desk="$work/desk"
mkdir -p "$folder"
install -d -m 700 "$desk"
printf '[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\nOTHERKEY=kept\n[CLIENT]\nAUTOCONNECTUSER=bob\n' \
  >"$folder/PontraForCVS.ini"
cp "$folder/PontraForCVS.ini" "$work/ini.before"

# expect_error DESCRIPTION MESSAGE ARGS...: status 2 and MESSAGE on standard error.
expect_error() {
  local what=$1 message=$2
  shift 2
  local err="$work/err" rc
  timeout 10 "$gateway" "$@" >/dev/null 2>"$err"
  rc=$?
  if [ "$rc" -eq 2 ] && grep -qF -- "$message" "$err"; then
    ok "$what"
  else
    fail "$what: status $rc, stderr: $(head -c 300 "$err")"
  fi
}

expect_error "unknown option" "unknown or incomplete option: --bogus" --folder "$folder" --bogus
expect_error "option without its value" "unknown or incomplete option: --desktop" \
  --folder "$folder" --desktop
expect_error "non-numeric --quit-after" "bad --quit-after value: 5s" --folder "$folder" \
  --quit-after 5s
expect_error "zero --quit-after" "bad --quit-after value: 0" --folder "$folder" --quit-after 0
expect_error "no --folder" "--folder is required" --desktop "$desk"
expect_error "missing folder" "cannot enter $work/missing" --folder "$work/missing"
install -d -m 777 "$work/open-desk"
expect_error "desktop writable by others" "cannot open the desktop bus" --folder "$folder" \
  --desktop "$work/open-desk"

# wait_for FILE TEXT SECONDS
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

# run_until_stopped NAME HOW: starts the gateway, stops it by HOW, checks a clean end.
run_until_stopped() {
  local name=$1 how=$2 err="$work/$1.err" rc
  local args=(--folder "$folder" --desktop "$desk")
  [ "$how" = quit-after ] && args+=(--quit-after 1)
  "$gateway" "${args[@]}" >"$work/$name.out" 2>"$err" </dev/null &
  pid=$!
  if ! wait_for "$err" "pontra_headless: running" 20; then
    fail "$name: never reported running: $(head -c 300 "$err")"
    return
  fi
  case $how in
    sigterm) kill -TERM "$pid" ;;
    message) timeout 10 "$pontractl" quit --desktop "$desk" >/dev/null 2>&1 ;;
  esac
  if ! wait_for "$err" "pontra_headless: stopped" 20; then
    fail "$name: did not stop: $(tail -c 300 "$err")"
    return
  fi
  wait "$pid"
  rc=$?
  pid=""
  local expected
  case $how in
    sigterm) expected="signal: stopping" ;;
    message) expected="quit requested" ;;
    quit-after) expected="quit-after elapsed" ;;
  esac
  if [ "$rc" -eq 0 ] && grep -qF "pontra_headless: mode client" "$err" &&
    grep -qF "pontra_headless: $expected" "$err"; then
    ok "$name: ends with status 0 ($expected)"
  else
    fail "$name: status $rc, stderr: $(head -c 400 "$err")"
  fi
}

run_until_stopped quit-after quit-after
run_until_stopped sigterm sigterm
if [ -x "$pontractl" ]; then
  run_until_stopped message message
fi

if cmp -s "$work/ini.before" "$folder/PontraForCVS.ini"; then
  ok "the settings file is left as it was"
else
  fail "the settings file changed: $(cat "$folder/PontraForCVS.ini")"
fi
exit "$failed"
