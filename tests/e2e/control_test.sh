#!/usr/bin/env bash
# pontractl status and open against running gateways: the messenger substitute hosts alice
# (client mode, host A), bob (server mode, host B) and carol (no contacts); a fourth gateway
# has no messenger at all. open reports an opened gate with status 0, and each refusal (contact
# not connectable yet, already open, no contact selected, not attached) with status 1 and its
# reason; a server-mode gateway opens on request. With --pontra, the program with its window
# answers the status query with the same keys as pontra-headless.
#
# usage: control_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM --pontractl PONTRACTL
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
for p in "$gateway" "$skypesim" "$pontractl"; do
  [ -x "$p" ] || { echo "--gateway, --skypesim and --pontractl must name executables" >&2; exit 2; }
done

help=$("$pontractl" --help)
for part in "pontractl status [--desktop DIR]" "pontractl open [--desktop DIR] [--wait SECONDS]" \
  "pontractl quit|close|select" "api     " "status  " "open    " "quit    " "close   " "select  " \
  "Exit status: 0 done, 1 failed"; do
  grep -qF -- "$part" <<<"$help" || { echo "FAIL: pontractl --help lacks '$part'"; exit 1; }
done
"$pontractl" bogus >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL: an unknown verb must end with status 2"; exit 1; }
"$pontractl" status --wait x >/dev/null 2>&1
[ $? -eq 2 ] || { echo "FAIL: a bad --wait must end with status 2"; exit 1; }

e2e_init
e2e_choose_hosts
e2e_host_create A || e2e_skip "cannot make host A ($e2e_host_mode)"
e2e_host_create B || e2e_skip "cannot make host B ($e2e_host_mode)"
IN_B=("${e2e_host_B[@]}")

results=()
pass() { results+=("PASS $1"); e2e_log "PASS: $1"; }
check_fail() { results+=("FAIL $1"); e2e_fail "$1"; }

for who in alice bob carol dave nobody; do
  install -d -m 700 "$e2e_dir/desk-$who"
  mkdir -p "$e2e_dir/gw-$who"
done
DESK_A=$e2e_dir/desk-alice
DESK_B=$e2e_dir/desk-bob
e2e_messenger_config "$e2e_dir/skypesim.ini"
printf '\n[user carol]\ndesktop = %s\npresence = ONLINE\nattach = success\ncontacts =\n' \
  "$e2e_dir/desk-carol" >>"$e2e_dir/skypesim.ini"
CTL=$e2e_dir/skypesim.ctl
e2e_start skypesim "$skypesim" --config "$e2e_dir/skypesim.ini" --control "$CTL"
e2e_wait 15 "skypesim control socket" test -S "$CTL" || e2e_die "skypesim did not start"

# gateway WHO HOST APPMODE
gateway() {
  # shellcheck disable=SC2178  # a name reference to an array
  local -n prefix="e2e_host_$2"
  printf '[SYSTEM]\nAPPMODE=%s\nSOUNDMODE=0\n[CLIENT]\nAUTOCONNECT=0\n' "$3" \
    >"$e2e_dir/gw-$1/PontraForCVS.ini"
  e2e_start_gateway "gw-$1" "${prefix[@]}" "$gateway" --config "$e2e_dir/gw-$1" \
    --desktop "$e2e_dir/desk-$1"
}
ctl() { timeout 20 "$pontractl" "$@"; }
# status_has WHO TEXT: the gateway's status holds the line TEXT.
status_has() { ctl status --desktop "$e2e_dir/desk-$1" 2>/dev/null | grep -qxF -- "$2"; }
# open_is WHO STATUS TEXT [WAIT]: pontractl open (with --wait WAIT when given) ends with STATUS
# and TEXT in its output. Without --wait the gateway's first answer decides.
open_is() {
  local out rc wait=()
  [ -z "${4:-}" ] || wait=(--wait "$4")
  out=$(ctl open --desktop "$e2e_dir/desk-$1" "${wait[@]}" 2>&1)
  rc=$?
  if [ "$rc" -eq "$2" ] && grep -qF -- "$3" <<<"$out"; then
    return 0
  fi
  e2e_log "open on $1: status $rc, output: $out"
  return 1
}
check() {  # DESCRIPTION CMD...
  local what=$1
  shift
  if "$@"; then pass "$what"; else check_fail "$what"; fi
}

gateway alice A 1
e2e_wait 30 "alice attached" status_has alice "link: attached" || e2e_die "alice did not attach"
check "status prints mode, link, gate and contact of pontra-headless" \
  bash -c "out=\$(timeout 20 '$pontractl' status --desktop '$DESK_A') &&
    grep -qxF 'mode: client' <<<\"\$out\" && grep -qxF 'gate: closed' <<<\"\$out\" &&
    grep -qxF 'contact: bob' <<<\"\$out\" && grep -qxF 'program: pontra-headless' <<<\"\$out\" &&
    grep -qxF 'sent: 0 B/s' <<<\"\$out\""
started=$SECONDS
check "open before bob's gateway runs: status 1, contact not connectable yet" \
  open_is alice 1 "the gate did not open: contact bob is not connectable yet (client mode)"
[ $((SECONDS - started)) -le 3 ] || check_fail "the not-connectable refusal took $((SECONDS - started)) s"

gateway bob B 0
e2e_wait 40 "bob connectable for alice" status_has alice "connectable: yes" ||
  e2e_die "bob never became connectable"
check "open: status 0 and the contact once the gate is open" open_is alice 0 "gate open: bob" 5
check "the gate is open in the status and alice listens on 2401" \
  bash -c "timeout 20 '$pontractl' status --desktop '$DESK_A' | grep -qxF 'gate: open' &&
    timeout 20 '$pontractl' status --desktop '$DESK_A' | grep -qxF 'local tcp: listening'"
e2e_listening A 2401 || check_fail "nothing listens on 2401 in host A"
check "a second open: status 1, already open" \
  open_is alice 1 "the gate did not open: already open (client mode)" 5
ctl close --desktop "$DESK_A" >/dev/null 2>&1
check "close: the gate closes on both sides" \
  e2e_wait 20 "both gates closed" bash -c "timeout 20 '$pontractl' status --desktop '$DESK_A' | grep -qxF 'gate: closed' &&
    timeout 20 '$pontractl' status --desktop '$DESK_B' | grep -qxF 'gate: closed'"
e2e_wait 40 "alice connectable for bob" status_has bob "connectable: yes"
check "a server-mode gateway opens on request" open_is bob 0 "gate open: alice" 5
ctl close --desktop "$DESK_B" >/dev/null 2>&1
e2e_wait 20 "both gates closed again" bash -c "timeout 20 '$pontractl' status --desktop '$DESK_A' | grep -qxF 'gate: closed' &&
    timeout 20 '$pontractl' status --desktop '$DESK_B' | grep -qxF 'gate: closed'"

# open --wait asked while the messenger is away: asked again once the gateway has attached, and
# "gate open" only once alice listens.
"$skypesim" ctl "$CTL" cut alice >/dev/null
e2e_wait 20 "alice detached" status_has alice "link: not attached"
started=$SECONDS
(timeout 60 "$pontractl" open --desktop "$DESK_A" --wait 30 >"$e2e_dir/open-wait.out" 2>&1
  echo $? >"$e2e_dir/open-wait.rc") &
opener=$!
sleep 2
"$skypesim" ctl "$CTL" restore alice >/dev/null
wait "$opener"
took=$((SECONDS - started))
if [ "$(cat "$e2e_dir/open-wait.rc")" = 0 ] && grep -qxF "gate open: bob" "$e2e_dir/open-wait.out" &&
  e2e_listening A 2401 && [ "$took" -lt 25 ]; then
  pass "open --wait across a messenger restart: open after $took s, alice listens"
else
  check_fail "open --wait across a messenger restart: status $(cat "$e2e_dir/open-wait.rc") after $took s: $(cat "$e2e_dir/open-wait.out")"
fi
ctl close --desktop "$DESK_A" >/dev/null 2>&1

gateway carol B 1
e2e_wait 30 "carol attached" status_has carol "link: attached"
check "open without contacts: status 1, no contact selected" \
  open_is carol 1 "the gate did not open: no contact selected (client mode)"

gateway nobody B 0
e2e_wait 30 "the messenger-less gateway answering" status_has nobody "gate: closed"
check "open without a messenger: status 1, not attached" \
  open_is nobody 1 "the gate did not open: not attached to the messenger (not attached) (server mode)"

if ctl status --desktop "$e2e_dir/desk-dave" >/dev/null 2>"$e2e_dir/none.err"; then
  check_fail "status on a desktop without a gateway ends with status 1"
elif grep -qF "pontractl: no gateway answered on $e2e_dir/desk-dave" "$e2e_dir/none.err"; then
  pass "status on a desktop without a gateway: status 1, no gateway answered"
else
  check_fail "status without a gateway: $(cat "$e2e_dir/none.err")"
fi

# The program with its window answers with the same keys (it runs on dave's desktop, where no
# messenger runs either).
if [ -x "$pontra" ]; then
  keys() { cut -d: -f1 | tr '\n' ' '; }
  headless_keys=$(ctl status --desktop "$e2e_dir/desk-nobody" | keys)
  e2e_start gw-dave-pontra "${IN_B[@]}" env QB_DESKTOP="$e2e_dir/desk-dave" \
    QT_QPA_PLATFORM=offscreen PONTRA_MESSAGEBOX=stderr "$pontra" --config "$e2e_dir/gw-dave"
  e2e_wait 30 "pontra answering" status_has dave "program: pontra" || check_fail "pontra never answered"
  pontra_keys=$(ctl status --desktop "$e2e_dir/desk-dave" | keys)
  if [ -n "$pontra_keys" ] && [ "$pontra_keys" = "$headless_keys" ]; then
    pass "pontra answers the status query with the keys of pontra-headless"
  else
    check_fail "status keys differ: pontra '$pontra_keys', pontra-headless '$headless_keys'"
  fi
  check "open on pontra without a messenger: status 1, not attached" \
    open_is dave 1 "the gate did not open: not attached to the messenger (not attached) (server mode)"

  # One gateway per desktop, whichever of the two programs came first.
  e2e_host B timeout 20 "$gateway" --config "$e2e_dir/gw-dave" --desktop "$e2e_dir/desk-dave" \
    >/dev/null 2>"$e2e_dir/second.err"
  rc=$?
  if [ "$rc" -eq 1 ] && grep -qF "another gateway already runs on the desktop" "$e2e_dir/second.err"; then
    pass "pontra-headless is refused on the desktop of a running pontra"
  else
    check_fail "pontra-headless beside pontra: status $rc, $(head -c 200 "$e2e_dir/second.err")"
  fi
  e2e_host B env QB_DESKTOP="$e2e_dir/desk-nobody" QT_QPA_PLATFORM=offscreen \
    PONTRA_MESSAGEBOX=stderr timeout 20 "$pontra" --config "$e2e_dir/gw-dave" \
    >/dev/null 2>"$e2e_dir/second.err"
  rc=$?
  if [ "$rc" -eq 1 ] && grep -qF "Second start" "$e2e_dir/second.err"; then
    pass "pontra is refused on the desktop of a running pontra-headless"
  else
    check_fail "pontra beside pontra-headless: status $rc, $(head -c 200 "$e2e_dir/second.err")"
  fi
fi

echo
echo "==== pontractl status and open ===="
printf '  %s\n' "${results[@]}"
exit "$e2e_failed"
