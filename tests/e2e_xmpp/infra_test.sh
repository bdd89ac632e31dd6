#!/usr/bin/env bash
# The ground of the XMPP end-to-end tests, proved without the messenger: two XMPP clients of
# another make (slixmpp) sign in over TLS with the run's CA, subscribe to each other and carry
# data over In-Band Bytestreams through one server, or through two federated servers over
# server-to-server TLS. With one server the link between A and C is the vde link: its delay is
# measured and the data still arrives; a cut with nftables really stops the link. A wrong
# password and a certificate for another name are refused, and a capture shows that nothing
# left before TLS. Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: infra_test.sh [--layout one|federated]
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xmpp_lib.sh
. "$here/xmpp_lib.sh"

layout=one
while [ $# -gt 0 ]; do
  case $1 in
    --layout) layout=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
case $layout in one|federated) ;; *) echo "--layout is one or federated" >&2; exit 2 ;; esac

xl_require
e2e_init
if [ "$layout" = one ]; then
  xl_layout_one vde
  # A second server in C with a certificate for another name, for the refusal.
  xl_server_config wrong C c.example c2s=5322 certname=wrong.example s2s=no proxy=no
  xl_server_start wrong || e2e_die "the second Prosody did not start"
  capture_iface=to-a
  capture_host=C
else
  xl_layout_federated
  capture_iface=to-a
  capture_host=C1
fi
pass "hosts, links, DNS, the CA and ${#SERVERS[@]} Prosody server(s) with TLS required"

# Everything alice's host sends to her server from now on is recorded.
pcap="$e2e_dir/alice.pcap"
xl_start capture "$capture_host" "${CAPTURE[@]}" record --iface "$capture_iface" \
  --port 5222 --port 5223 --port 5322 --port 5323 --out "$pcap" --ready "$e2e_dir/capture.ready"
capture_pid=$e2e_last_pid
e2e_wait 10 "the capture" test -s "$e2e_dir/capture.ready" || e2e_die "the capture did not start"

r=$(xl_peer A "$ALICE" signin)
echo "  $r"
[ "$(json_field "$r" ok)" = True ] && pass "alice signs in with STARTTLS ($(json_field "$r" bound))" ||
  check_fail "alice signs in with STARTTLS"
r=$(xl_peer A "$ALICE" --direct signin)
echo "  $r"
[ "$(json_field "$r" ok)" = True ] && pass "alice signs in with direct TLS" ||
  check_fail "alice signs in with direct TLS"

# Each user asks for the other's presence and grants the other's request.
xl_peer A "$ALICE" befriend --peer "$BOB" >"$e2e_dir/befriend-alice.out" &
befriend_pid=$!
r=$(xl_peer B "$BOB" befriend --peer "$ALICE")
wait "$befriend_pid"
echo "  bob: $r"
echo "  alice: $(cat "$e2e_dir/befriend-alice.out")"
if [ "$(json_field "$r" ok)" = True ] &&
  [ "$(json_field "$(cat "$e2e_dir/befriend-alice.out")" ok)" = True ]; then
  pass "alice and bob subscribe to each other (both)"
else
  check_fail "alice and bob subscribe to each other"
fi

xl_start echo-bob B "${PEER[@]}" --jid "$BOB" --password-file "$(xl_secret "$BOB")" \
  --ca "$XL_PKI/ca.pem" --resource echo echo --allow "$ALICE" --seconds 300
e2e_wait 20 "bob's echo peer online" grep -q '"ready"' "$e2e_dir/echo-bob.out" ||
  e2e_die "bob's echo peer did not sign in"

# ibb_round LABEL SIZE: alice sends SIZE bytes to bob's echo and checks what comes back.
ibb_round() {
  local r
  r=$(xl_peer A "$ALICE" --timeout 60 send --to "$BOB/echo" --size "$2" --window 8)
  echo "  $r"
  if [ "$(json_field "$r" ok)" = True ]; then
    pass "$1 ($2 bytes there and back, $(json_field "$r" bytes_per_s) B/s)"
  else
    check_fail "$1: $(json_field "$r" error)"
  fi
}
ibb_round "a bytestream from alice to bob's echo is byte-exact" 2097152

# The SOCKS5 bytestream proxy of alice's server: found by service discovery, and reachable
# from both users' hosts (bob's is behind the other server when federated).
r=$(xl_peer A "$ALICE" proxy)
echo "  $r"
if [ "$(json_field "$r" ok)" = True ]; then
  pass "alice finds her server's SOCKS5 proxy $(json_field "$r" proxy) by service discovery and connects to it"
else
  check_fail "alice's SOCKS5 proxy: $(json_field "$r" error) $(json_field "$r" reply)"
fi
r=$(xl_peer B "$BOB" proxy --address "proxy.$DOMAIN_A:$XL_PROXY_PORT")
echo "  $r"
if [ "$(json_field "$r" ok)" = True ]; then
  pass "bob reaches alice's server's SOCKS5 proxy from his host"
else
  check_fail "bob's way to alice's SOCKS5 proxy: $(json_field "$r" error) $(json_field "$r" reply)"
fi

if [ "$layout" = one ]; then
  rtt_b=$(xl_rtt_ms B 10.77.0.1)
  xl_delay 100 || check_fail "setting the delay"
  rtt_a=$(xl_rtt_ms A 10.77.0.1)
  figure "round trip to the server: from B $rtt_b ms; from A $rtt_a ms with 100 ms added in each direction"
  # ping rounds down: 100 ms each way can show as 199.9 ms
  if [ "${rtt_a%.*}" -ge 190 ] && [ "${rtt_a%.*}" -lt 400 ] && [ "${rtt_b%.*}" -lt 50 ]; then
    pass "the vde link between A and C delays each direction by 100 ms (round trip $rtt_a ms)"
  else
    check_fail "the delay on the link between A and C ($rtt_a ms, B: $rtt_b ms)"
  fi
  ibb_round "with the delay the bytestream is still byte-exact" 524288
  xl_delay 0 || check_fail "taking the delay away"

  # A cut link: a connection attempt gets no answer at all (not even a refusal).
  xl_cut A to-c || check_fail "cutting the link"
  cut_r=$(xl_in A "${LINK[@]}" blocked --to 10.77.0.1 --port 5222 --timeout 3)
  xl_uncut A || check_fail "restoring the link"
  after_r=$(xl_in A "${LINK[@]}" blocked --to 10.77.0.1 --port 5222 --timeout 3)
  if [ "$cut_r" = "no answer" ] && [ "$after_r" = connected ]; then
    pass "an nftables cut drops every packet between A and C, and the link is back after it"
  else
    check_fail "the cut (during: $cut_r, after: $after_r)"
  fi

  r=$(printf 'not-the-password\n' >"$e2e_dir/secrets/wrong-password" &&
    xl_in A "${PEER[@]}" --jid "$ALICE" --password-file "$e2e_dir/secrets/wrong-password" \
      --ca "$XL_PKI/ca.pem" --timeout 15 signin 2>>"$e2e_dir/peer.err")
  echo "  $r"
  [ "$(json_field "$r" error)" = "authentication refused" ] &&
    pass "a wrong password is refused by the server" || check_fail "a wrong password is refused"
  r=$(xl_peer A "$ALICE" --server c.example --port 5322 --timeout 15 signin)
  echo "  $r"
  case $(json_field "$r" error) in
    "certificate refused"*|*CERTIFICATE_VERIFY_FAILED*|*"certificate verify failed"*)
      pass "a certificate for another name is refused by the client" ;;
    *) check_fail "a certificate for another name is refused" ;;
  esac
fi

e2e_stop_pid "$capture_pid"
e2e_forget "$capture_pid"
secret_args=(--secret-file "$(xl_secret "$ALICE")" --user alice)
[ -f "$e2e_dir/secrets/wrong-password" ] && secret_args+=(--secret-file "$e2e_dir/secrets/wrong-password")
r=$("${CAPTURE[@]}" check --pcap "$pcap" --port 5222 --port 5223 --port 5322 --port 5323 "${secret_args[@]}")
echo "  $r" | cut -c 1-600
if [ "$(json_field "$r" ok)" = True ]; then
  pass "alice's host sent nothing but the stream set-up before TLS, and no password anywhere"
else
  check_fail "something left alice's host in the clear"
fi

if [ "$layout" = federated ]; then
  # With s2s_secure_auth a server-to-server stream completes only on a valid certificate.
  for server in c1 c2; do
    log="$e2e_dir/srv-$server/log/prosody.log"
    if grep -q 's2sin.*Stream encrypted' "$log" && grep -q 's2sout.*Stream encrypted' "$log" &&
      grep -q 'Incoming s2s connection .* complete' "$log" &&
      grep -q 'Outgoing s2s connection .* complete' "$log"; then
      pass "server $server talks to the other over TLS, both ways, certificates checked"
    else
      check_fail "server $server shows no encrypted server-to-server connection both ways"
    fi
  done
fi

xl_summary "XMPP ground ($layout)"
