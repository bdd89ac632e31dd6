#!/usr/bin/env bash
# End-to-end test of a gateway for a team: a server-mode gateway for srv in host S, where a cvs
# pserver listens on 127.0.0.1:2401 and a web server on 127.0.0.1:8000 (tunnel entry 1, "web",
# client port 8080), and client-mode gateways for alice, carol and dave in hosts A, C and D, all
# on one messenger substitute. Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: team_test.sh --skypesim PATH --gateway PATH --case services|peers|onepeer
#   services  alice checks out over entry 0 while curl fetches four files over entry 1, then
#             four cvs checkouts at once; dave, whom entry 1's ALLOW does not name, is refused
#             there while his entry 0 works
#   peers     srv serves alice and carol at once: carol stalls her reader while alice's
#             checkout goes on; then carol's transfer ends byte-exact
#   onepeer   srv takes one stream per entry only (ALLOWMANYPEERS=0): three checkouts of alice
#             at once wait for the one stream, and all three arrive whole
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
e2e_userns_enter "$@"

gateway=""
skypesim=""
case_name=""
while [ $# -gt 0 ]; do
  case $1 in
    --gateway) gateway=$2; shift 2 ;;
    --skypesim) skypesim=$2; shift 2 ;;
    --case) case_name=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$gateway" ] || { echo "--gateway must name an executable" >&2; exit 2; }
[ -x "$skypesim" ] || { echo "--skypesim must name an executable" >&2; exit 2; }
case $case_name in
  services|peers|onepeer) ;;
  *) echo "--case is services, peers or onepeer" >&2; exit 2 ;;
esac
for tool in cvs curl socat ss python3 setsid timeout sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/deps" >&2; exit 1; }
done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)
TOOL=("$PY" "$here/tcp_tool.py")

e2e_prefix=pteam
e2e_init
e2e_choose_hosts
hosts=(S A)
case $case_name in
  services) hosts+=(D) ;;
  peers) hosts+=(C) ;;
esac
for h in "${hosts[@]}"; do
  e2e_host_create "$h" || e2e_skip "cannot make host $h ($e2e_host_mode)"
done
e2e_log "hosts ($e2e_host_mode): ${hosts[*]}; case $case_name"
as_cvs_user=()
if [ "$(id -u)" -eq 0 ]; then
  cvs_system_user=nobody
  as_cvs_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
else
  cvs_system_user=$(id -un)
fi

results=()
pass() { results+=("PASS $1"); e2e_log "PASS: $1"; }
check_fail() { results+=("FAIL $1"); e2e_fail "$1"; }
json_field() { $PY -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"; }

# ---------------------------------------------------------------- services in host S
REPO="$e2e_dir/repo"
CONTENT="$e2e_dir/content"
WEB="$e2e_dir/web"
CVS_USER=e2e
CVS_PASS=$($PY -c 'import secrets; print(secrets.token_hex(12))')

make_repository() {
  cvs -Q -d "$REPO" init || return 1
  local hash
  hash=$($PY -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_SHA512)))' "$CVS_PASS") || return 1
  printf '%s:%s:%s\n' "$CVS_USER" "$hash" "$cvs_system_user" >"$REPO/CVSROOT/passwd"
  local m="$CONTENT/mod"
  mkdir -p "$m/docs"
  printf 'The team test module.\n' >"$m/readme.txt"
  printf '日本語のテキスト: チームで使うゲート。\n' >"$m/docs/notes-ja.txt"
  $PY -c 'import sys; sys.stdout.writelines("line %06d of a text file\n" % i for i in range(6000))' >"$m/docs/long.txt"
  (cd "$m" && cvs -Q -d "$REPO" import -m "initial import" mod e2e start) || return 1
  local wc="$e2e_dir/setup-wc"
  (cd "$e2e_dir" && cvs -Q -d "$REPO" checkout -d setup-wc mod) || return 1
  head -c 393216 /dev/urandom >"$m/data.bin"
  cp "$m/data.bin" "$wc/data.bin"
  (cd "$wc" && cvs -Q add -kb data.bin && cvs -Q commit -m "binary file" data.bin) || return 1
  rm -rf "$wc"
  if [ "$case_name" = peers ]; then
    # A checkout large enough to fill every queue and buffer between srv and a stopped reader.
    mkdir -p "$CONTENT/big"
    head -c 4194304 /dev/urandom >"$CONTENT/big/big.bin"
    (cd "$CONTENT/big" && cvs -Q -d "$REPO" import -m "big import" big e2e start) || return 1
    (cd "$e2e_dir" && cvs -Q -d "$REPO" checkout -d setup-big big) || return 1
    cp "$CONTENT/big/big.bin" "$e2e_dir/setup-big/big.bin"
    (cd "$e2e_dir/setup-big" && cvs -Q admin -kb big.bin && cvs -Q update -A big.bin &&
      cp "$CONTENT/big/big.bin" big.bin && cvs -Q commit -f -m "binary" big.bin) || return 1
    rm -rf "$e2e_dir/setup-big"
  fi
  if [ "$(id -u)" -eq 0 ]; then chown -R nobody:nogroup "$REPO"; fi
}
make_repository || e2e_die "cannot make the cvs repository"
mkdir -p "$WEB"
for i in 1 2 3 4; do head -c 1048576 /dev/urandom >"$WEB/file$i.bin"; done

e2e_start cvs-pserver "${e2e_host_S[@]}" socat TCP-LISTEN:2401,bind=127.0.0.1,reuseaddr,fork \
  SYSTEM:"cvs -f --allow-root=$REPO pserver; sleep 0.2"
e2e_start web "${e2e_host_S[@]}" "$PY" -m http.server --bind 127.0.0.1 --directory "$WEB" 8000
e2e_wait 15 "cvs pserver in S" e2e_listening S 2401 || e2e_die "the cvs pserver did not start"
e2e_wait 15 "web server in S" e2e_listening S 8000 || e2e_die "the web server did not start"

# ---------------------------------------------------------------- messenger and gateways
CTL="$e2e_dir/skypesim.ctl"
clients=(alice)
case $case_name in
  services) clients+=(dave) ;;
  peers) clients+=(carol) ;;
esac
declare -A host_of=([srv]=S [alice]=A [carol]=C [dave]=D)
{
  printf '[skypesim]\nlatency = 0\n\n'
  printf '[user srv]\ndesktop = %s\npresence = ONLINE\nattach = success\ncontacts = %s\n\n' \
    "$e2e_dir/desk-srv" "$(IFS=,; echo "${clients[*]}")"
  for who in "${clients[@]}"; do
    printf '[user %s]\ndesktop = %s\npresence = ONLINE\nattach = success\ncontacts = srv\n\n' \
      "$who" "$e2e_dir/desk-$who"
  done
} >"$e2e_dir/skypesim.ini"
for who in srv "${clients[@]}"; do install -d -m 700 "$e2e_dir/desk-$who" "$e2e_dir/gw-$who"; done
e2e_start skypesim "$skypesim" --config "$e2e_dir/skypesim.ini" --control "$CTL"
e2e_wait 15 "skypesim control socket" test -S "$CTL" || e2e_die "skypesim did not start"

many_peers=1
[ "$case_name" = onepeer ] && many_peers=0
cat >"$e2e_dir/gw-srv/PontraForCVS.ini" <<EOF
[SYSTEM]
APPMODE=0
SOUNDMODE=0
EVENTLOG=1
ENABLEUSER=1
ALLOWMANYPEERS=$many_peers
[ENTRY1]
ENABLED=1
NAME=web
SERVERPORT=8000
ALLOW=alice,carol
EOF
for who in "${clients[@]}"; do
  cat >"$e2e_dir/gw-$who/PontraForCVS.ini" <<EOF
[SYSTEM]
APPMODE=1
SOUNDMODE=0
EVENTLOG=1
[ENTRY1]
ENABLED=1
NAME=web
CLIENTPORT=8080
EOF
done

start_gateway() {  # WHO [OPTIONS...]
  local who=$1
  shift
  # shellcheck disable=SC2178  # a name reference to an array
  local -n prefix="e2e_host_${host_of[$who]}"
  e2e_start_gateway "gw-$who" "${prefix[@]}" env QB_DESKTOP="$e2e_dir/desk-$who" "$gateway" \
    -X473 --config "$e2e_dir/gw-$who" --desktop "$e2e_dir/desk-$who" "$@"
}
start_gateway srv
for who in "${clients[@]}"; do start_gateway "$who" --select srv --open-when-connectable; done
for who in "${clients[@]}"; do
  e2e_wait 60 "$who's gate open on entry 0" e2e_listening "${host_of[$who]}" 2401 ||
    e2e_die "$who's gate did not open"
done

# ---------------------------------------------------------------- helpers
cvs_in() {  # WHO ARGS...: cvs in WHO's host, in $e2e_dir/wc-WHO
  local who=$1
  shift
  mkdir -p "$e2e_dir/wc-$who"
  # shellcheck disable=SC2178  # a name reference to an array
  local -n prefix="e2e_host_${host_of[$who]}"
  (cd "$e2e_dir/wc-$who" && "${prefix[@]}" env HOME="$e2e_dir/wc-$who" \
    CVS_PASSFILE="$e2e_dir/wc-$who/.cvspass" timeout 120 cvs -f "$@")
}
cvs_login() {  # WHO
  cvs_in "$1" -d ":pserver:$CVS_USER:$CVS_PASS@127.0.0.1:$REPO" login \
    >"$e2e_dir/login-$1.log" 2>&1
}
# checkout WHO DIR: a checkout into wc-WHO/DIR; byte-exact against the repository's content.
checkout() {
  local who=$1 dir=$2
  rm -rf "$e2e_dir/wc-$who/$dir"
  cvs_in "$who" -Q -d ":pserver:$CVS_USER@127.0.0.1:$REPO" checkout -d "$dir" mod \
    >"$e2e_dir/checkout-$who-$dir.log" 2>&1 || return 1
  diff -r --exclude=CVS "$CONTENT/mod" "$e2e_dir/wc-$who/$dir" >/dev/null 2>&1
}
log_has() {  # WHO TEXT: TEXT in WHO's event log
  grep -qF -- "$2" "$e2e_dir/gw-$1"/LOG*.log 2>/dev/null
}

for who in "${clients[@]}"; do cvs_login "$who" || e2e_die "cvs login of $who failed"; done

# ---------------------------------------------------------------- cases
case_services() {
  # Entry 0 and entry 1 at once: a checkout while curl fetches four files in parallel.
  local begin=$SECONDS
  checkout alice wc0 &
  local cvs_job=$!
  (cd "$e2e_dir" && e2e_host A timeout 120 curl -sS --fail --parallel --parallel-immediate --parallel-max 4 \
    -o "$e2e_dir/got1.bin" http://127.0.0.1:8080/file1.bin \
    -o "$e2e_dir/got2.bin" http://127.0.0.1:8080/file2.bin \
    -o "$e2e_dir/got3.bin" http://127.0.0.1:8080/file3.bin \
    -o "$e2e_dir/got4.bin" http://127.0.0.1:8080/file4.bin) >"$e2e_dir/curl.log" 2>&1
  local curl_rc=$?
  wait "$cvs_job"
  local cvs_rc=$?
  local same=1 i
  for i in 1 2 3 4; do cmp -s "$WEB/file$i.bin" "$e2e_dir/got$i.bin" || same=0; done
  if [ "$cvs_rc" -eq 0 ] && [ "$curl_rc" -eq 0 ] && [ "$same" -eq 1 ]; then
    pass "a cvs checkout on entry 0 and four parallel web downloads on entry 1 arrive byte-exact ($((SECONDS - begin)) s)"
  else
    check_fail "entry 0 and entry 1 at once: cvs $cvs_rc, curl $curl_rc, files equal $same"
  fi
  if log_has alice "Skype STREAM of web with srv ID=" && log_has srv "Skype STREAM of web with alice ID="; then
    pass "the web entry's streams are named by the entry in both event logs"
  else
    check_fail "no event-log line names the web entry"
  fi

  # Four cvs clients at once: each gets a stream of its own (more streams are asked for).
  begin=$SECONDS
  local jobs=() rc=0 n
  for n in 1 2 3 4; do
    checkout alice "four$n" &
    jobs+=($!)
  done
  for n in "${jobs[@]}"; do wait "$n" || rc=1; done
  local further
  further=$(grep -cF "is busy: one more" "$e2e_dir/gw-alice.out")
  if [ "$rc" -eq 0 ] && [ "$further" -ge 1 ]; then
    pass "four cvs checkouts at once are byte-exact ($((SECONDS - begin)) s; $further further streams asked for)"
  else
    check_fail "four cvs checkouts at once: status $rc, further streams $further"
  fi
  if grep -qF "Skype STREAM of CVS with alice ID=" "$e2e_dir/gw-srv"/LOG*.log &&
    [ "$(grep -cF "Skype STREAM of CVS with alice ID=" "$e2e_dir/gw-srv"/LOG*.log)" -ge 2 ]; then
    pass "srv took several streams of alice on entry 0"
  else
    check_fail "srv did not take several streams of alice"
  fi

  # dave: entry 0 works, entry 1 (ALLOW=alice,carol) is refused.
  if log_has srv "Skype STREAM of web with dave ID=" && log_has srv "disconnected (refused)" &&
    grep "Skype STREAM of web with dave ID=" "$e2e_dir/gw-srv"/LOG*.log | grep -qF "(refused)"; then
    pass "srv refuses dave's stream of the web entry, whom its ALLOW does not name"
  else
    check_fail "srv did not refuse dave on the web entry"
  fi
  if checkout dave wc0; then
    pass "dave's checkout on entry 0 works all the same"
  else
    check_fail "dave's checkout on entry 0"
  fi
  if e2e_host D timeout 20 curl -sS --fail -o /dev/null http://127.0.0.1:8080/file1.bin \
    >/dev/null 2>&1; then
    check_fail "dave fetched a file over the web entry"
  else
    pass "dave gets nothing over the web entry"
  fi
}

case_peers() {
  # carol's checkout of 4 MB is stopped (SIGSTOP: nothing reads her connection) once her
  # gateway's queue is full, and stays stopped until alice's checkout is over.
  # Small TCP buffers in C (this run's namespace only): the stopped reader holds back the
  # tunnel itself instead of megabytes of kernel buffers.
  local key
  for key in net.ipv4.tcp_rmem net.ipv4.tcp_wmem; do
    e2e_host C sysctl -q -w "$key=4096 16384 65536" 2>/dev/null ||
      e2e_log "note: $key in C cannot be made small here"
  done
  mkdir -p "$e2e_dir/wc-carol"
  local mark
  mark=$(e2e_lines "$e2e_dir/gw-carol.out")
  # timeout --foreground stays in the group, so that a signal to the group reaches cvs.
  e2e_start cvs-carol "${e2e_host_C[@]}" bash -c 'cd "$1" && exec env HOME="$1" \
    CVS_PASSFILE="$1/.cvspass" timeout --foreground 300 cvs -f -Q -d "$2" checkout -d big big' \
    _ "$e2e_dir/wc-carol" ":pserver:$CVS_USER@127.0.0.1:$REPO"
  local carol=$e2e_last_pid
  # The file itself flows once cvs has sent its requests: stop it then.
  flowing() { [ "$(tail -n "+$((mark + 1))" "$e2e_dir/gw-carol.out" | grep -c "A2A-Recieve len=10")" -ge 8 ]; }
  e2e_wait 30 "carol's checkout under way" flowing
  kill -STOP -- "-$carol"
  if ! e2e_wait 30 "carol's gateway holding back" e2e_log_has "$e2e_dir/gw-carol.out" "$mark" \
    "READ WAITS FOR ROOM"; then
    kill -CONT -- "-$carol"
    check_fail "carol's stopped reader never filled her gateway's queue"
    return
  fi
  local begin=$SECONDS
  if checkout alice wc0; then
    pass "alice's checkout goes on while carol's reader is stopped ($((SECONDS - begin)) s)"
  else
    check_fail "alice's checkout while carol's reader is stopped"
  fi
  e2e_alive "$carol" || check_fail "carol's checkout ended while it was stopped"
  kill -CONT -- "-$carol"
  wait "$carol"
  local rc=$?
  e2e_forget "$carol"
  if [ "$rc" -eq 0 ] && cmp -s "$CONTENT/big/big.bin" "$e2e_dir/wc-carol/big/big.bin"; then
    pass "carol's 4 MB checkout arrives byte-exact after her stall"
  else
    check_fail "carol's checkout after the stall: status $rc"
  fi
}

case_onepeer() {
  local jobs=() rc=0 n begin=$SECONDS
  for n in 1 2 3; do
    checkout alice "three$n" &
    jobs+=($!)
  done
  for n in "${jobs[@]}"; do wait "$n" || rc=1; done
  if [ "$rc" -eq 0 ]; then
    pass "three checkouts at once through one stream arrive byte-exact ($((SECONDS - begin)) s)"
  else
    check_fail "three checkouts at once against ALLOWMANYPEERS=0: status $rc"
  fi
  if log_has alice "Skype STREAM of CVS with srv takes one connection at a time: the next one waits its turn" &&
    log_has srv "disconnected (refused)"; then
    pass "srv refuses the further stream and alice's connections wait for the one it took"
  else
    check_fail "no refused further stream in the logs"
  fi
}

"case_$case_name"

echo
echo "==== end-to-end results (team, $case_name) ===="
printf '  %s\n' "${results[@]}"
if [ "$e2e_failed" -eq 0 ]; then e2e_log "all checks passed"; else e2e_log "some checks failed"; fi
exit "$e2e_failed"
