#!/usr/bin/env bash
# Faults over XMPP, with one Prosody in host C between alice (host A: messenger, client-mode
# gateway) and bob (host B: messenger, server-mode gateway, the service):
#   restart   the server restarted mid-transfer: both messengers sign in again, the next
#             connection works
#   cut       the link between A and C cut for 10 s mid-transfer (every packet dropped, so
#             alice's keep-alive fails and her connection is lost): the session resumes,
#             nothing ends, the transfer finishes byte-exact
#   refusals  a wrong password, a certificate for another name, one from an unknown CA (also
#             with direct TLS) and a password file others can read: each refused clearly
#             (the certificates at every attempt, retried with backoff), and a capture of
#             everything A sent shows nothing in the clear before TLS and no password anywhere
#   stranger  someone not in bob's roster asks for a subscription and opens bytestreams to
#             bob: refused and logged, bob's gateway sees nothing
#   stock     the server with Debian's own rate limits: a connection still carries its data
#             byte-exact, slowly
#   long-cut  the link cut mid-transfer for longer than a lost session is kept (own run: the
#             messengers try to resume a lost session for 10 s, the server keeps it resumable
#             for 10 s, the cut lasts 30 s): the connection in A stays up until the messenger
#             gives up resuming, then the streams end, the connections in A and B close, after
#             the cut alice signs in again, both gateways see each other and a new connection
#             works
# Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: xmpp_faults_test.sh --messenger PATH --gateway PATH --pontractl PATH
#          [--cases LIST]   comma-separated; default restart,cut,refusals,stranger,stock
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xmpp_lib.sh
. "$here/xmpp_lib.sh"

cases=restart,cut,refusals,stranger,stock
while [ $# -gt 0 ]; do
  case $1 in
    --messenger) XM=$2; shift 2 ;;
    --gateway) GATEWAY=$2; shift 2 ;;
    --pontractl) PONTRACTL=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    -h|--help) sed -n '2,29p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$XM" ] || { echo "--messenger must name the xmppmessenger program" >&2; exit 2; }
[ -x "$GATEWAY" ] || { echo "--gateway must name pontra-headless" >&2; exit 2; }
[ -x "$PONTRACTL" ] || { echo "--pontractl must name an executable" >&2; exit 2; }
for c in ${cases//,/ }; do
  case $c in
    restart|cut|refusals|stranger|stock|long-cut) ;;
    *) echo "unknown case: $c" >&2; exit 2 ;;
  esac
done
wanted() { [[ ",$cases," == *",$1,"* ]]; }
# How long a lost session is tried for (the messengers) and kept resumable (the server). The
# long cut needs limits well inside its cut, the 10 s cut limits well beyond it: long-cut runs
# alone.
resume_limit=60
long_cut_seconds=30
if wanted long-cut; then
  [ "$cases" = long-cut ] || { echo "long-cut runs on its own (--cases long-cut)" >&2; exit 2; }
  resume_limit=10
fi

xl_require
e2e_init
server_options=()
wanted long-cut && server_options=("hibernation=$resume_limit")
xl_layout_one "${server_options[@]}"
if wanted refusals; then
  # A second server in C for alice's domain, showing a certificate for another name.
  xl_server_config wrong C c.example c2s=5322 certname=wrong.example s2s=no proxy=no
  xl_server_start wrong || e2e_die "the second Prosody did not start"
  xl_other_ca || e2e_die "openssl cannot make the other CA"
fi

# Everything A sends to C is recorded from the start, the messengers' own sign-in included.
if wanted refusals; then
  pcap="$e2e_dir/a-to-c.pcap"
  xl_start capture C "${CAPTURE[@]}" record --iface to-a --port 5222 --port 5223 --port 5322 \
    --port 5323 --out "$pcap" --ready "$e2e_dir/capture.ready"
  capture_pid=$e2e_last_pid
  e2e_wait 10 "the capture" test -s "$e2e_dir/capture.ready" || e2e_die "the capture did not start"
fi

# A lost connection shows within a few seconds (keep-alive every 2 s); a lost session stays
# resumable for $resume_limit s on the messenger's side. The streams go in band, through the
# server, so that a cut between A and the server cuts them too (e2e.xmpp.socks5 has the other
# paths).
xm_pair PINGSECONDS=2 "RESUMESECONDS=$resume_limit" BYTESTREAMS=ibb -- PINGSECONDS=2 \
  "RESUMESECONDS=$resume_limit" BYTESTREAMS=ibb ||
  e2e_die "the messengers did not sign in and see each other"
gw_start bob server
gw_start alice client
gw_attached alice 0 60 && gw_attached bob 0 60 || e2e_die "a gateway did not attach"
gw_open 60 || e2e_die "alice's gate did not open"
pass "both messengers online, both gateways attached, alice's gate open"

# service_received: bytes the service in B has received on its connection so far.
service_received() {
  xl_in B ss -Htni state established '( sport = :2401 )' 2>/dev/null |
    sed -n 's/.*bytes_received:\([0-9]*\).*/\1/p' | head -n 1
}
flowing() { [ "$(service_received)" -ge "$1" ] 2>/dev/null; }

# start_transfer SIZE TIMEOUT: a duplex of SIZE bytes each way in the background; waits until
# data flows. Sets client_out (the client's report file).
transfer_runs=0
start_transfer() {
  local size=$1 timeout=$2
  transfer_runs=$((transfer_runs + 1))
  xl_service "duplex-$transfer_runs" "${TOOL[@]}" --timeout "$timeout" --deadline 900 \
    serve-duplex --size "$size" --count 1 || return 1
  xl_start "client-$transfer_runs" A "${TOOL[@]}" --timeout "$timeout" --deadline 900 duplex \
    --size "$size"
  client_pid=$e2e_last_pid
  client_out="$e2e_dir/client-$transfer_runs.out"
  e2e_wait 30 "data flowing to B" flowing 524288
}
client_done() { ! e2e_alive "$client_pid"; }
# pinger_start SECONDS / pinger_check LABEL: someone else on the server, from B, asks it every
# 0.5 s whether it is there, for at most SECONDS or until the check; each answer must come
# within 2 s.
pinger_start() {
  rm -f "$e2e_dir/pinger.stop"
  xl_start pinger B "${PEER[@]}" --jid "$EVE" --password-file "$(xl_secret "$EVE")" \
    --ca "$XL_PKI/ca.pem" --resource pinger pinger --seconds "$1" --interval 0.5 --limit 2 \
    --stop-file "$e2e_dir/pinger.stop"
  pinger_pid=$e2e_last_pid
  e2e_wait 20 "the pinger online" grep -q '"ready"' "$e2e_dir/pinger.out"
}
pinger_check() {
  local r
  touch "$e2e_dir/pinger.stop"
  e2e_wait 120 "the pinger to end" bash -c "! kill -0 $pinger_pid 2>/dev/null"
  e2e_forget "$pinger_pid"
  r=$(tail -n 1 "$e2e_dir/pinger.out")
  echo "  pinger: $r"
  if [ "$(json_field "$r" ok)" = True ]; then
    pass "$1: the server answered another client from B within 2 s all along ($(json_field "$r" slowest_seconds) s at most, $(json_field "$r" pings) pings)"
  else
    check_fail "$1: the server did not answer another client in time"
  fi
}

# signins_above WHO N: WHO's messenger has signed in more than N times and is online.
signins_above() { [ "$(xm_field "$1" signins)" -gt "$2" ] 2>/dev/null && xm_online "$1"; }

# ---------------------------------------------------------------- restart
case_restart() {
  local signins_a signins_b ma
  signins_a=$(xm_field alice signins) signins_b=$(xm_field bob signins)
  ma=$(e2e_lines "${gw_out[alice]}")
  start_transfer 20971520 60 || { check_fail "restart: the transfer did not start"; return 1; }
  xl_server_stop c || check_fail "restart: the server did not stop"
  xl_server_start c || { check_fail "restart: the server did not start again"; return 1; }
  e2e_log "server restarted"
  if e2e_wait 90 "the interrupted connection in A to end" client_done; then
    pass "restart: the interrupted connection in A ends ($(json_field "$(tail -n 1 "$client_out")" received_error))"
  else
    check_fail "restart: the connection in A hangs after the server restart"
  fi
  e2e_forget "$client_pid"
  xl_service_stop
  if e2e_wait 120 "alice signed in again" signins_above alice "$signins_a" &&
    e2e_wait 60 "alice online" xm_online alice && e2e_wait 60 "bob online" xm_online bob; then
    pass "restart: both messengers are back online (sign-ins: alice $signins_a -> $(xm_field alice signins), bob $signins_b -> $(xm_field bob signins))"
  else
    check_fail "restart: a messenger did not come back (alice $(xm_field alice state), bob $(xm_field bob state))"
    return 1
  fi
  [ "$(xm_field bob signins)" -gt "$signins_b" ] ||
    check_fail "restart: bob's messenger did not sign in again"
  if e2e_log_has "${gw_out[alice]}" "$ma" "$NOT_AVAILABLE" &&
    e2e_log_has "${gw_out[alice]}" "$ma" "$AVAILABLE_AGAIN"; then
    pass "restart: alice's gateway was told that the messenger was not available, then available again"
  else
    check_fail "restart: alice's gateway was not told that the messenger went away and came back"
  fi
  gw_open 90 || { check_fail "restart: alice's gate does not open again"; return 1; }
  step_duplex "restart: the next connection carries 1 MB each way byte-exact" 1048576
}

# ---------------------------------------------------------------- 10 s cut
case_cut() {
  local resumed signins la lb ga gb client server began bob_resumed bob_signins
  resumed=$(xm_field alice resumed) signins=$(xm_field alice signins)
  bob_resumed=$(xm_field bob resumed) bob_signins=$(xm_field bob signins)
  la=$(e2e_lines "${xm_err[alice]}") lb=$(e2e_lines "${xm_err[bob]}")
  ga=$(e2e_lines "${gw_out[alice]}") gb=$(e2e_lines "${gw_out[bob]}")
  start_transfer 4194304 120 || { check_fail "cut: the transfer did not start"; return 1; }
  pinger_start 20 || check_fail "cut: the pinger did not sign in"
  began=$SECONDS
  xl_cut A to-c || { check_fail "cut: nftables did not take the cut"; return 1; }
  e2e_log "link between A and C cut for 10 s"
  sleep 10
  xl_uncut A || check_fail "cut: nftables did not take the cut away"
  e2e_wait 180 "the transfer to end" client_done
  e2e_forget "$client_pid"
  e2e_wait 30 "the service to report" test -s "$service_out"
  client=$(tail -n 1 "$client_out") server=$(tail -n 1 "$service_out")
  echo "  client: $client"
  echo "  server: $server"
  xl_service_stop
  if [ "$(json_field "$client" ok)" = True ] && [ "$(json_field "$server" ok)" = True ]; then
    pass "cut: the transfer across a 10 s cut is byte-exact both ways (4 MB each way in $((SECONDS - began)) s)"
  else
    check_fail "cut: the transfer across the cut lost or broke"
  fi
  if e2e_log_has "${xm_err[alice]}" "$la" "session lost" &&
    e2e_wait 60 "alice's session resumed" e2e_log_has "${xm_err[alice]}" "$la" "session resumed"; then
    pass "cut: alice's messenger noticed the loss and resumed the session"
  else
    check_fail "cut: alice's messenger log shows no lost and resumed session"
  fi
  if [ "$(xm_field alice resumed)" -gt "$resumed" ] 2>/dev/null &&
    [ "$(xm_field alice signins)" = "$signins" ]; then
    pass "cut: status says resumed $resumed -> $(xm_field alice resumed), sign-ins still $signins"
  else
    check_fail "cut: status resumed $resumed -> $(xm_field alice resumed), sign-ins $signins -> $(xm_field alice signins)"
  fi
  pinger_check cut
  if [ "$(xm_field bob resumed)" = "$bob_resumed" ] && [ "$(xm_field bob signins)" = "$bob_signins" ]; then
    pass "cut: bob's session, whose link was never cut, stayed up (resumed $bob_resumed, sign-ins $bob_signins)"
  else
    check_fail "cut: bob's session went down although his link was never cut (resumed $bob_resumed -> $(xm_field bob resumed), sign-ins $bob_signins -> $(xm_field bob signins))"
  fi
  if e2e_log_has "${gw_out[alice]}" "$ga" "ENQUE ENTRY_OVER" || e2e_log_has "${gw_out[bob]}" "$gb" "ENQUE ENTRY_OVER"; then
    check_fail "cut: a gateway refused a packet with a full queue (ENQUE ENTRY_OVER) across the cut"
  fi
  if e2e_log_has "${xm_err[alice]}" "$la" "streams ended:" || e2e_log_has "${xm_err[bob]}" "$lb" "streams ended:" ||
    e2e_log_has "${gw_out[alice]}" "$ga" "$DETACHED" || e2e_log_has "${gw_out[bob]}" "$gb" "$DETACHED" ||
    e2e_log_has "${gw_out[alice]}" "$ga" "$NOT_AVAILABLE" ||
    e2e_log_has "${gw_out[bob]}" "$gb" "$NOT_AVAILABLE"; then
    check_fail "cut: streams ended or a gateway lost its messenger during a short cut"
  else
    pass "cut: no stream ended and neither gateway lost its messenger"
  fi
}

# ---------------------------------------------------------------- refusals
# refusal NAME EXIT WORD KEY=VALUE...: a messenger for alice's account in A with these settings
# (its own desktop and control socket) must end by itself with status EXIT and log WORD.
refusal() {
  local name=$1 want=$2 word=$3 rc
  shift 3
  xm_config "$name" A "$ALICE" RESOURCE=probe "$@"
  timeout 60 "${e2e_host_A[@]}" "$XM" --config "${xm_cfg[$name]}" >"$e2e_dir/$name.out" \
    2>"$e2e_dir/$name.err" </dev/null
  rc=$?
  e2e_logs+=("$e2e_dir/$name.err")
  echo "  $name: status $rc, $(grep -F -- "$word" "$e2e_dir/$name.err" | head -n 1 | cut -c 1-200)"
  if [ "$rc" = "$want" ] && grep -qF -- "$word" "$e2e_dir/$name.err"; then
    pass "refusals: $name ends with status $want and says \"$word\""
  else
    check_fail "refusals: $name ended with status $rc (wanted $want) and $(grep -cF -- "$word" "$e2e_dir/$name.err") line(s) \"$word\""
  fi
}

# retried_start NAME KEY=VALUE... / retried NAME WORD: as refusal, for what someone on the
# line can cause: the messenger refuses (WORD) at every attempt and keeps trying, so it is still
# there after 5 s. Each has its own settings, desktop and control socket, so that they run side
# by side.
declare -A retried_pid=()
retried_start() {
  local name=$1
  shift
  xm_config "$name" A "$ALICE" RESOURCE=probe "$@"
  timeout 5 "${e2e_host_A[@]}" "$XM" --config "${xm_cfg[$name]}" >"$e2e_dir/$name.out" \
    2>"$e2e_dir/$name.err" </dev/null &
  retried_pid[$name]=$!
  e2e_logs+=("$e2e_dir/$name.err")
}
retried() {
  local name=$1 word=$2 rc n
  wait "${retried_pid[$name]}"
  rc=$?
  n=$(grep -cF -- "$word" "$e2e_dir/$name.err")
  echo "  $name: status $rc, $n x $(grep -F -- "$word" "$e2e_dir/$name.err" | head -n 1 | cut -c 1-200)"
  if [ "$rc" = 124 ] && [ "$n" -ge 2 ] && grep -qF "trying again in 2 s" "$e2e_dir/$name.err"; then
    pass "refusals: $name is refused at every attempt (\"$word\") and tried again with backoff"
  else
    check_fail "refusals: $name ended with status $rc (wanted: still trying) after $n line(s) \"$word\""
  fi
}

case_refusals() {
  local wrong="$e2e_dir/secrets/wrong-password" open_file="$e2e_dir/secrets/readable"
  (umask 077 && printf 'not-%s\n' "$(cat "$(xl_secret "$ALICE")")" >"$wrong")
  cp "$(xl_secret "$ALICE")" "$open_file" && chmod 644 "$open_file"
  retried_start other-name SERVER=c.example PORT=5322
  retried_start other-name-direct SERVER=c.example PORT=5323 TLS=direct
  retried_start unknown-ca "CAFILE=$XL_PKI/other/ca.pem"
  refusal wrong-password 1 "sign-in refused:" "PASSWORDFILE=$wrong"
  refusal readable-password 2 "$open_file" "PASSWORDFILE=$open_file"
  retried other-name "certificate refused:"
  retried other-name-direct "certificate refused:"
  retried unknown-ca "certificate refused:"
  local f leaked=""
  for f in "$e2e_dir"/*.err "$e2e_dir"/*.out; do
    grep -qF -f <(cat "$(xl_secret "$ALICE")" "$(xl_secret "$BOB")" "$wrong") "$f" && leaked+=" ${f##*/}"
  done
  if [ -z "$leaked" ]; then
    pass "refusals: no password in any program's output or log"
  else
    check_fail "refusals: a password appears in:$leaked"
  fi
  e2e_stop_pid "$capture_pid"
  e2e_forget "$capture_pid"
  local r
  r=$("${CAPTURE[@]}" check --pcap "$pcap" --port 5222 --port 5223 --port 5322 --port 5323 \
    --secret-file "$(xl_secret "$ALICE")" --secret-file "$wrong" --user alice)
  echo "  $r" | cut -c 1-400
  local n
  n=$("$PY" -c 'import json,sys; print(len(json.loads(sys.argv[1]).get("connections", [])))' "$r" 2>/dev/null)
  if [ "$(json_field "$r" ok)" = True ]; then
    pass "refusals: all $n connections from A began TLS before anything but the stream set-up, no password in the clear"
  else
    check_fail "refusals: something left A in the clear"
  fi
}

# ---------------------------------------------------------------- stranger
case_stranger() {
  local lb gb streams r
  lb=$(e2e_lines "${xm_err[bob]}") gb=$(e2e_lines "${gw_out[bob]}")
  streams=$(xm_field bob streams)
  # The open request is the one bob's contacts send (block size, application and its namespace).
  r=$(xl_peer A "$EVE" --timeout 15 stranger --to "$BOB/pontra" --tries 2 --block-size 65535 \
    --application PontraForZev2000 --app-ns urn:x-pontra:ap2ap:0)
  echo "  $r"
  if [ "$(json_field "$r" ok)" = True ]; then
    pass "stranger: eve's subscription request, bytestream opens and data are all refused"
  else
    check_fail "stranger: bob's side accepted something from eve"
  fi
  if e2e_wait 10 "bob's log of the refusal" e2e_log_has "${xm_err[bob]}" "$lb" "refused bytestream from $EVE"; then
    pass "stranger: bob's messenger logs the refused bytestream from $EVE"
  else
    check_fail "stranger: no \"refused bytestream from $EVE\" in bob's log"
  fi
  e2e_log_has "${xm_err[bob]}" "$lb" "refused subscription from $EVE" &&
    pass "stranger: bob's messenger logs the refused subscription" ||
    check_fail "stranger: no \"refused subscription from $EVE\" in bob's log"
  if e2e_log_has "${gw_out[bob]}" "$gb" "eve@" || [ "$(xm_field bob streams)" != "$streams" ] ||
    xm_has_contact bob "$EVE"; then
    check_fail "stranger: bob's gateway or contacts saw eve"
  else
    pass "stranger: bob's gateway sees nothing of eve (streams still $streams, eve no contact)"
  fi
}

# ---------------------------------------------------------------- Debian's limits
case_stock() {
  local signins
  signins=$(xm_field alice signins)
  xl_server_stop c
  xl_server_config c C c.example limits=debian
  xl_server_start c || { check_fail "stock: the server did not start with Debian's limits"; return 1; }
  e2e_wait 120 "alice back" signins_above alice "$signins" && e2e_wait 60 "bob back" xm_online bob ||
    { check_fail "stock: the messengers did not come back"; return 1; }
  gw_open 90 || { check_fail "stock: alice's gate does not open"; return 1; }
  step_duplex "stock: with Debian's rate limits (10 kB/s per client) 64 KB each way are byte-exact" 65536
}

# ---------------------------------------------------------------- long cut
# A cut longer than both limits: alice's messenger sees the loss within about 4 s and gives up
# resuming $resume_limit s later. A server notices a dead client only when its TCP gives up
# (Linux: about 15 minutes of retransmissions, 2 hours of keep-alive); C's TCP gives up after
# about 6 s here (11 s on an idle connection), so that the server ends alice's session within
# the cut ($resume_limit s later), which bob sees as alice leaving. For the rest of the cut
# alice's attempts to sign in afresh go unanswered.
case_long_cut() {
  local signins_a la lb ga gb cut_at a_closed="" b_closed="" key bob_resumed bob_signins
  for key in net.ipv4.tcp_retries2=4 net.ipv4.tcp_keepalive_time=5 net.ipv4.tcp_keepalive_intvl=2 \
    net.ipv4.tcp_keepalive_probes=3; do
    xl_in C sysctl -q -w "$key" || e2e_log "note: cannot set $key in C"
  done
  signins_a=$(xm_field alice signins)
  bob_resumed=$(xm_field bob resumed) bob_signins=$(xm_field bob signins)
  la=$(e2e_lines "${xm_err[alice]}") lb=$(e2e_lines "${xm_err[bob]}")
  ga=$(e2e_lines "${gw_out[alice]}") gb=$(e2e_lines "${gw_out[bob]}")
  start_transfer 20971520 500 || { check_fail "long cut: the transfer did not start"; return 1; }
  local server_pid=$service_pid
  pinger_start "$long_cut_seconds" || check_fail "long cut: the pinger did not sign in"
  xl_cut A to-c || { check_fail "long cut: nftables did not take the cut"; return 1; }
  cut_at=$SECONDS
  e2e_log "link between A and C cut for $long_cut_seconds s"
  while [ $((SECONDS - cut_at)) -lt "$long_cut_seconds" ]; do
    if [ -z "$a_closed" ] && client_done; then a_closed=$((SECONDS - cut_at)); e2e_log "the connection in A closed"; fi
    if [ -z "$b_closed" ] && ! e2e_alive "$server_pid"; then b_closed=$((SECONDS - cut_at)); e2e_log "the connection in B closed"; fi
    sleep 1
  done
  xl_uncut A || check_fail "long cut: nftables did not take the cut away"
  local back=$SECONDS
  e2e_log "link back"
  pinger_check "long cut"
  if [ -z "$a_closed" ]; then
    check_fail "long cut: the connection in A stayed open through the $long_cut_seconds s cut"
  elif [ "$a_closed" -lt "$resume_limit" ]; then
    check_fail "long cut: the connection in A closed $a_closed s into the cut, before the messenger's $resume_limit s of resuming were over"
  else
    pass "long cut: the connection in A closed $a_closed s into the cut, once the messenger's $resume_limit s of resuming were over ($(json_field "$(tail -n 1 "$client_out")" received_error))"
  fi
  e2e_log_has "${xm_err[alice]}" "$la" "streams ended: not resumed within $resume_limit s" &&
    pass "long cut: alice's messenger logs the streams it ended when resuming ran out" ||
    check_fail "long cut: no \"streams ended: not resumed within $resume_limit s\" in alice's log"
  e2e_log_has "${gw_out[alice]}" "$ga" "$NOT_AVAILABLE" &&
    pass "long cut: alice's gateway was told that the messenger is not available" ||
    check_fail "long cut: alice's gateway was never told that the messenger is not available"
  if [ -z "$b_closed" ] && e2e_wait 120 "the connection in B to close" bash -c "! kill -0 $server_pid 2>/dev/null"; then
    b_closed="$((SECONDS - cut_at)) (after the cut)"
  fi
  if [ -n "$b_closed" ]; then
    pass "long cut: the connection in B closed $b_closed s after the cut began"
  else
    check_fail "long cut: the connection to the service in B never closed"
  fi
  e2e_log_has "${xm_err[bob]}" "$lb" "streams ended:" &&
    pass "long cut: bob's messenger logs the streams it ended" ||
    check_fail "long cut: no \"streams ended:\" in bob's log"
  e2e_forget "$client_pid"
  xl_service_stop
  if e2e_wait 180 "alice signed in again" signins_above alice "$signins_a" &&
    e2e_wait 60 "bob online" xm_online bob &&
    e2e_wait 60 "alice in bob's contacts" xm_has_contact bob "$ALICE"; then
    pass "long cut: alice signed in again $((SECONDS - back)) s after the link came back (sign-ins $signins_a -> $(xm_field alice signins)); bob online"
  else
    check_fail "long cut: the messengers are not both back (alice $(xm_field alice state), bob $(xm_field bob state))"
    return 1
  fi
  if e2e_log_has "${gw_out[alice]}" "$ga" "$AVAILABLE_AGAIN" && gw_attached alice "$ga" 60; then
    pass "long cut: alice's gateway was told that the messenger is available again, and attached"
  else
    check_fail "long cut: alice's gateway was not told that the messenger is back, or did not attach"
  fi
  if [ "$(xm_field bob resumed)" = "$bob_resumed" ] && [ "$(xm_field bob signins)" = "$bob_signins" ]; then
    pass "long cut: bob's session, whose link was never cut, stayed up all along"
  else
    check_fail "long cut: bob's session went down although his link was never cut (resumed $bob_resumed -> $(xm_field bob resumed), sign-ins $bob_signins -> $(xm_field bob signins))"
  fi
  gw_open 120 || { check_fail "long cut: alice's gate does not open again"; return 1; }
  step_duplex "long cut: a new connection carries 1 MB each way byte-exact" 1048576
}

# ---------------------------------------------------------------- run
wanted stranger && case_stranger
wanted refusals && case_refusals
wanted cut && case_cut
wanted restart && case_restart
wanted stock && case_stock
wanted long-cut && case_long_cut

for who in alice bob; do
  e2e_alive "${gw_pid[$who]}" || check_fail "$who's gateway ended during the run"
  e2e_alive "${xm_pid[$who]}" || check_fail "$who's messenger ended during the run"
  figure "$who's messenger: $(xm_ctl "$who" status 2>/dev/null | tr '\n' ' ')"
done
# A stream that a fault ends while a queue is full may log a refusal; it loses nothing that
# was not lost with the connection anyway, so here it is a note, not a failure.
n=$(cat "${gw_out[alice]}" "${gw_out[bob]}" | grep -cF "ENQUE ENTRY_OVER")
[ "$n" -eq 0 ] || figure "ENQUE ENTRY_OVER lines in the gateways' traces, from connections a fault ended: $n"
gw_stop_all
xl_summary "XMPP faults ($cases)"
