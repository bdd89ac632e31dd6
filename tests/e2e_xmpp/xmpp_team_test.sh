#!/usr/bin/env bash
# End-to-end test of a team over XMPP: one Prosody (host C), bob's messenger, server-mode
# gateway and cvs pserver in host B, and three client contacts, alice, carol and dave, each with
# her or his own messenger and client-mode gateway (hosts A, D, E). All three check out at once
# through bob's one gateway; each checkout must be byte-exact, and bob's gateway must have
# carried the three contacts' streams at the same time. Exit 0 pass, 1 fail, 77 skip (no root).
#
# usage: xmpp_team_test.sh --messenger PATH --gateway PATH --pontractl PATH
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xmpp_lib.sh
. "$here/xmpp_lib.sh"

while [ $# -gt 0 ]; do
  case $1 in
    --messenger) XM=$2; shift 2 ;;
    --gateway) GATEWAY=$2; shift 2 ;;
    --pontractl) PONTRACTL=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$XM" ] || { echo "--messenger must name the xmppmessenger program" >&2; exit 2; }
[ -x "$GATEWAY" ] || { echo "--gateway must name an executable" >&2; exit 2; }
[ -x "$PONTRACTL" ] || { echo "--pontractl must name an executable" >&2; exit 2; }

xl_require
e2e_init

# ---------------------------------------------------------------- hosts, names, server
clients=(alice carol dave)
declare -A host_of=([bob]=B [alice]=A [carol]=D [dave]=E) net_of=([B]=2 [A]=1 [D]=4 [E]=5)
xl_host C
xl_in C ip addr add 10.77.0.1/32 dev lo
xl_in C sysctl -q -w net.ipv4.ip_forward=1
for who in bob "${clients[@]}"; do
  h=${host_of[$who]}
  xl_host "$h"
  xl_veth "$h" "10.77.${net_of[$h]}.2" C "10.77.${net_of[$h]}.1" ||
    e2e_die "cannot make the link between $h and C"
  xl_in "$h" ip route add default via "10.77.${net_of[$h]}.1"
done
xl_dns_name c.example 10.77.0.1 xmpp
xl_dns_name proxy.c.example 10.77.0.1
xl_ca || e2e_die "openssl cannot make the CA"
xl_cert c.example || e2e_die "openssl cannot make the certificate"
xl_server_config c C c.example
for h in C B A D E; do xl_dns_start "$h" || e2e_die "the DNS server in $h did not start"; done
xl_server_start c || e2e_die "Prosody did not start"
for who in bob "${clients[@]}"; do
  xl_account c "$who@c.example" || e2e_die "prosodyctl cannot make the account of $who"
done
BOB=bob@c.example
pass "one Prosody for bob and three contacts of his"

# ---------------------------------------------------------------- messengers
team=""
for who in "${clients[@]}"; do team+="${team:+,}$who@c.example"; done
xm_config bob B "$BOB" "SUBSCRIBE=$team" "ACCEPT=$team"
for who in "${clients[@]}"; do
  xm_config "$who" "${host_of[$who]}" "$who@c.example" "SUBSCRIBE=$BOB" "ACCEPT=$BOB"
done
for who in bob "${clients[@]}"; do xm_start "$who"; done
for who in bob "${clients[@]}"; do
  e2e_wait 30 "$who's messenger online" xm_online "$who" || e2e_die "$who did not sign in"
done
mutual() { xm_has_contact bob "$1@c.example" && xm_has_contact "$1" "$BOB"; }
for who in "${clients[@]}"; do
  e2e_wait 30 "bob and $who contacts of each other" mutual "$who" ||
    e2e_die "bob and $who are not contacts of each other"
done
pass "bob and each of alice, carol and dave are contacts of each other"

# ---------------------------------------------------------------- repository and gateways
REPO="$e2e_dir/repo" CONTENT="$e2e_dir/content"
CVS_PASS=$("$PY" -c 'import secrets; print(secrets.token_hex(12))')
make_small_repository() {
  mkdir -p "$CONTENT/mod/docs"
  cvs -Q -d "$REPO" init || return 1
  local hash
  hash=$("$PY" -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_SHA512)))' "$CVS_PASS") || return 1
  printf '%s:%s:nobody\n' "$CVS_USER" "$hash" >"$REPO/CVSROOT/passwd"
  printf 'The team module.\n' >"$CONTENT/mod/readme.txt"
  printf '日本語のテキスト\n' >"$CONTENT/mod/docs/notes-ja.txt"
  "$PY" -c 'import sys; sys.stdout.writelines("line %06d\n" % i for i in range(20000))' \
    >"$CONTENT/mod/docs/long.txt"
  head -c 262144 /dev/urandom >"$CONTENT/mod/data.bin"
  (cd "$CONTENT/mod" && cvs -Q -d "$REPO" import -W "*.bin -k 'b'" -m "import" mod e2e start) ||
    return 1
  chown -R nobody:nogroup "$REPO"
}
make_small_repository >"$e2e_dir/setup.log" 2>&1 ||
  { cat "$e2e_dir/setup.log"; e2e_die "cannot make the cvs repository"; }
xl_cvs_start || e2e_die "the cvs pserver did not start in B"

team_gateway() {  # WHO MODE(0|1)
  local who=$1
  local folder="$e2e_dir/gw-$who" desk="$e2e_dir/desk-$who"
  mkdir -p "$folder"
  printf '[SYSTEM]\nAPPMODE=%s\nSOUNDMODE=0\nEVENTLOG=1\nENABLEUSER=1\n' "$2" \
    >"$folder/PontraForCVS.ini"
  local -n prefix="e2e_host_${host_of[$who]}"
  local extra=()
  [ "$2" = 1 ] && extra=(--select "$BOB" --open-when-connectable)
  e2e_start_gateway "gw-$who" "${prefix[@]}" env QB_DESKTOP="$desk" "$GATEWAY" -X473 \
    --config "$folder" --desktop "$desk" "${extra[@]}"
}
team_gateway bob 0
for who in "${clients[@]}"; do team_gateway "$who" 1; done
for who in "${clients[@]}"; do
  e2e_wait 90 "$who's gate open" e2e_listening "${host_of[$who]}" 2401 ||
    e2e_die "$who's gate did not open"
done
pass "the gates of alice, carol and dave are open to bob's one gateway"

cvs_of() {  # WHO ARGS...
  local who=$1
  shift
  mkdir -p "$e2e_dir/wc-$who"
  (cd "$e2e_dir/wc-$who" && xl_in "${host_of[$who]}" env HOME="$e2e_dir/wc-$who" \
    CVS_PASSFILE="$e2e_dir/wc-$who/.cvspass" timeout 180 cvs -f "$@")
}
for who in "${clients[@]}"; do
  cvs_of "$who" -d ":pserver:$CVS_USER:$CVS_PASS@127.0.0.1:$REPO" login \
    >"$e2e_dir/login-$who.log" 2>&1 || e2e_die "cvs login of $who failed"
done

# ---------------------------------------------------------------- three checkouts at once
begin=$SECONDS
jobs=()
for who in "${clients[@]}"; do
  cvs_of "$who" -Q -d ":pserver:$CVS_USER@127.0.0.1:$REPO" checkout -d wc mod \
    >"$e2e_dir/checkout-$who.log" 2>&1 &
  jobs+=($!)
done
i=0
for who in "${clients[@]}"; do
  if wait "${jobs[$i]}" && diff -r --exclude=CVS "$CONTENT/mod" "$e2e_dir/wc-$who/wc" >/dev/null; then
    pass "$who's checkout at the same time as the others is byte-exact"
  else
    check_fail "$who's checkout through bob's gateway"
  fi
  i=$((i + 1))
done
figure "three checkouts at once: $((SECONDS - begin)) s"
n=0
for who in "${clients[@]}"; do
  grep -qF "Skype STREAM of CVS with $who@c.example ID=" "$e2e_dir/gw-bob"/LOG*.log && n=$((n + 1))
done
if [ "$n" -eq 3 ] && ! grep -qF "disconnected (refused)" "$e2e_dir/gw-bob"/LOG*.log; then
  pass "bob's gateway took a stream of each of the three and refused none"
else
  check_fail "bob's gateway took streams of $n of the three contacts"
fi
status=$(timeout 10 "$PONTRACTL" status --desktop "$e2e_dir/desk-bob" 2>/dev/null | grep '^entry 0:')
echo "  $status"
if [[ $status == *"alice@c.example "* && $status == *"carol@c.example "* &&
  $status == *"dave@c.example "* ]]; then
  pass "pontractl status lists the three contacts on entry 0"
else
  check_fail "pontractl status of bob's gateway does not list the three contacts"
fi

xl_summary "end-to-end results (xmpp team)"
