#!/usr/bin/env bash
# The messenger finds its server through DNS, as on the internet: a Prosody in host C serves
# s.example and f.example; every host asks its own DNS server (dns_tool.py), which knows
#   s.example   no address, only service records: _xmpp-client._tcp names dead.s.example
#               port 5999 (nothing listens) before xmpp.s.example port 5222, _xmpps-client._tcp
#               names xmpps.s.example port 5223;
#   f.example   an address (the server) and no service records.
# Cases, each a messenger in host A for an account with no SERVER or PORT:
#   records   alice@s.example: signs in over direct TLS to xmpps.s.example (both kinds at one
#             priority, TLS from the first byte first);
#   starttls  alice@s.example with TLS=starttls: dead.s.example refuses, xmpp.s.example next;
#   fallback  carol@f.example: no records, the domain itself on port 5222;
#   override  alice@s.example with SERVER=xmpp.s.example: no records looked up.
# Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: xmpp_srv_test.sh --messenger PATH
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xmpp_lib.sh
. "$here/xmpp_lib.sh"

while [ $# -gt 0 ]; do
  case $1 in
    --messenger) XM=$2; shift 2 ;;
    --gateway|--pontractl) shift 2 ;;  # given to every XMPP test; this one needs neither
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$XM" ] || { echo "--messenger must name the xmppmessenger program" >&2; exit 2; }

xl_require
e2e_init
xl_host A && xl_host C
xl_veth A 10.77.1.2 C 10.77.1.1 || e2e_die "cannot make the link between A and C"
xl_in C ip addr add 10.77.0.1/32 dev lo
xl_in A ip route add default via 10.77.1.1
xl_dns_name xmpp.s.example 10.77.0.1
xl_dns_name xmpps.s.example 10.77.0.1
xl_dns_name dead.s.example 10.77.0.1
xl_dns_name f.example 10.77.0.1
xl_dns_records+=(--srv "_xmpp-client._tcp.s.example=dead.s.example:5999"
  --srv "_xmpp-client._tcp.s.example=xmpp.s.example:5222"
  --srv "_xmpps-client._tcp.s.example=xmpps.s.example:5223")
xl_ca || e2e_die "openssl cannot make the CA"
xl_cert s.example && xl_cert f.example || e2e_die "openssl cannot make the certificates"
xl_server_config c C s.example s2s=no proxy=no
cp "$XL_PKI/f.example.crt" "$XL_PKI/f.example.key" "$e2e_dir/srv-c/certs/"
printf 'VirtualHost "f.example"\n' >>"$(xl_server_cfg c)"
chown -R prosody:prosody "$e2e_dir/srv-c"
chmod 600 "$e2e_dir/srv-c/certs/f.example.key"
for host in A C; do xl_dns_start "$host" || e2e_die "the DNS server in $host did not start"; done
xl_server_start c || e2e_die "Prosody did not start"
xl_account c alice@s.example && xl_account c carol@f.example ||
  e2e_die "prosodyctl cannot make the accounts"
pass "a server for s.example (service records only) and f.example (an address only)"

# signs_in NAME JID WORD... -- KEYS...: a messenger for JID signs in and its log holds each WORD.
signs_in() {
  local name=$1 jid=$2 words=() word
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do words+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  xm_config "$name" A "$jid" "$@"
  xm_start "$name"
  if ! e2e_wait 30 "$name online" xm_online "$name"; then
    check_fail "$name: $jid did not sign in ($(grep -F 'sign-in' "${xm_err[$name]}" | tail -n 1))"
    xm_stop "$name"
    return 1
  fi
  for word in "${words[@]}"; do
    if grep -qF -- "$word" "${xm_err[$name]}"; then
      pass "$name: \"$word\""
    else
      check_fail "$name: no \"$word\" in the log"
    fi
  done
  figure "$name: $(grep -F 'signed in as' "${xm_err[$name]}" | head -n 1 | cut -c 25-)"
  xm_stop "$name"
}

signs_in records alice@s.example \
  "the DNS service records of s.example name xmpps.s.example port 5223 (direct TLS), dead.s.example port 5999 (STARTTLS), xmpp.s.example port 5222 (STARTTLS)" \
  "signed in as alice@s.example/pontra"
signs_in starttls alice@s.example \
  "the DNS service records of s.example name dead.s.example port 5999 (STARTTLS), xmpp.s.example port 5222 (STARTTLS)" \
  "sign-in failed: cannot connect to dead.s.example port 5999; trying xmpp.s.example port 5222 next" \
  "signed in as alice@s.example/pontra" -- TLS=starttls
signs_in fallback carol@f.example \
  "f.example has no DNS service records: f.example port 5222 (STARTTLS)" \
  "signed in as carol@f.example/pontra"
signs_in override alice@s.example "at xmpp.s.example port 5222 (STARTTLS)" \
  "signed in as alice@s.example/pontra" -- SERVER=xmpp.s.example
if grep -qF "service records" "${xm_err[override]}"; then
  check_fail "override: SERVER was named, yet the log speaks of service records"
else
  pass "override: SERVER named, no service records"
fi

xl_summary "XMPP server lookup"
