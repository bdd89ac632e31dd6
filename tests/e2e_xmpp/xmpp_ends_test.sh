#!/usr/bin/env bash
# How streams and sign-ins end, with one Prosody in host C: bob's messenger and server-mode
# gateway in host B with a service on 127.0.0.1:2401, alice's account in host A.
#   stream-end  alice's side is a raw XMPP peer (burst_peer.py) that opens an in-band stream to
#               bob, sends a connect request, 200 KB of data and a disconnect, one chunk each,
#               and closes the stream the moment the last chunk is answered: every byte
#               reaches bob's service, in order;
#   mitm        alice's messenger signs in while C sends her connections to another server (a
#               certificate for another name) for 4 s: she refuses it at every attempt, stays
#               up, and signs in once the line is clean.
# Each case writes its rows for docs/robustness.md (scripts/robustness-table).
# Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: xmpp_ends_test.sh --messenger PATH --gateway PATH --pontractl PATH [--cases LIST]
#          [--results DIR]
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xmpp_lib.sh
. "$here/xmpp_lib.sh"

cases=stream-end,mitm
results_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --messenger) XM=$2; shift 2 ;;
    --gateway) GATEWAY=$2; shift 2 ;;
    --pontractl) PONTRACTL=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --results) results_dir=$2; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$XM" ] || { echo "--messenger must name the xmppmessenger program" >&2; exit 2; }
[ -x "$GATEWAY" ] || { echo "--gateway must name pontra-headless" >&2; exit 2; }
[ -x "$PONTRACTL" ] || { echo "--pontractl must name an executable" >&2; exit 2; }
for c in ${cases//,/ }; do
  case $c in stream-end|mitm) ;; *) echo "unknown case: $c" >&2; exit 2 ;; esac
done
wanted() { [[ ",$cases," == *",$1,"* ]]; }

# Rows of the robustness table, one file per test as the fault tests write them.
declare -A row_test=([stream-end]=xmpp-bytes-at-stream-end [mitm]=xmpp-mitm-retry)
if [ -n "$results_dir" ]; then
  mkdir -p "$results_dir"
  for c in ${cases//,/ }; do : >"$results_dir/fault.${row_test[$c]}.tsv"; done
fi
row() {  # CASE OUTCOME CHECK [DETAIL]
  [ -n "$results_dir" ] || return 0
  printf 'fault\t%s\t%s\t%s\t%s\n' "${row_test[$1]}" "$2" "$3" "${4//$'\t'/ }" \
    >>"$results_dir/fault.${row_test[$1]}.tsv"
}
row_pass() { row "$1" PASS "$2" "${3:-}"; pass "$2${3:+ ($3)}"; }
row_fail() { row "$1" FAIL "$2" "${3:-}"; check_fail "$2${3:+ ($3)}"; }

xl_require
e2e_init
xl_layout_one
if wanted mitm; then
  # A second server in C for alice's domain, showing a certificate for another name.
  xl_server_config wrong C c.example c2s=5322 certname=wrong.example s2s=no proxy=no
  xl_server_start wrong || e2e_die "the second Prosody did not start"
fi
KIND=headless

# ---------------------------------------------------------------- stream-end
case_stream_end() {
  local c=stream-end r got
  # alice's account is played by the peer: it takes bob's subscription and asks for his.
  xm_config bob B "$BOB" "SUBSCRIBE=$ALICE" "ACCEPT=$ALICE" BYTESTREAMS=ibb
  xm_start bob
  e2e_wait 30 "bob's messenger online" xm_online bob || { row_fail $c "bob signs in"; return 1; }
  r=$(xl_peer A "$ALICE" --timeout 20 befriend --peer "$BOB")
  if ! e2e_wait 30 "alice in bob's contacts" xm_has_contact bob "$ALICE"; then
    row_fail $c "alice and bob are contacts with subscription both" "$r"
    return 1
  fi
  xl_service sink socat -u TCP-LISTEN:2401,bind=127.0.0.1,reuseaddr \
    "OPEN:$e2e_dir/sink.bin,creat,trunc" || { row_fail $c "the service in B listens"; return 1; }
  gw_start bob server
  gw_attached bob 0 60 || { row_fail $c "bob's gateway attaches"; return 1; }
  e2e_wait 30 "bob's application" grep -qF "CREATE REPLY OK" "${gw_out[bob]}" ||
    { row_fail $c "bob's gateway creates its application"; return 1; }
  r=$(xl_in A "$PY" "$xl_here/burst_peer.py" --jid "$ALICE" \
    --password-file "$(xl_secret "$ALICE")" --ca "$XL_PKI/ca.pem" --timeout 20 burst \
    --to "$BOB/pontra" --application PontraForZev2000 --app-ns urn:x-pontra:ap2ap:0 \
    --size 204800 2>>"$e2e_dir/peer.err")
  echo "  $r"
  if [ "$(json_field "$r" ok)" = True ]; then
    row_pass $c "the peer's connect, 20 data chunks and disconnect are answered, then it closes at once" \
      "$(json_field "$r" chunks) chunks"
  else
    row_fail $c "the peer's chunks and close are answered" "$(json_field "$r" error)"
  fi
  e2e_wait 20 "the service's connection closed" bash -c "! kill -0 $service_pid 2>/dev/null"
  got=$(stat -c %s "$e2e_dir/sink.bin" 2>/dev/null || echo 0)
  if [ "$got" = "$(json_field "$r" size)" ] &&
    [ "$(sha256sum "$e2e_dir/sink.bin" | cut -d' ' -f1)" = "$(json_field "$r" sha256)" ]; then
    row_pass $c "every byte sent before the stream's end reaches the service, in order" \
      "$got of $(json_field "$r" size) bytes, SHA-256 equal; the service's connection closed"
  else
    row_fail $c "every byte sent before the stream's end reaches the service" \
      "$got of $(json_field "$r" size) bytes"
  fi
  if grep -qF "streams ended: $ALICE/burst closed by the far side" "${xm_err[bob]}"; then
    row_pass $c "bob's messenger logs the stream's end" "closed by the far side"
  else
    row_fail $c "bob's messenger logs the stream's end"
  fi
  gw_stop_all
  xl_service_stop
  xm_stop bob
}

# ---------------------------------------------------------------- mitm
case_mitm() {
  local c=mitm since signed refused rc
  # C answers alice's connections to its XMPP port with the other server for 4 s.
  xl_in C nft -f - <<EOF
table ip pontra_mitm {
  chain prerouting {
    type nat hook prerouting priority dstnat;
    ip saddr 10.77.1.2 tcp dport 5222 redirect to :5322
  }
}
EOF
  xm_config alice A "$ALICE" TLS=starttls
  xm_start alice
  since=$SECONDS
  e2e_wait 20 "alice's first refusal" grep -qF "certificate refused:" "${xm_err[alice]}"
  sleep $((4 - (SECONDS - since) > 0 ? 4 - (SECONDS - since) : 0))
  xl_in C nft delete table ip pontra_mitm
  refused=$(grep -cF "certificate refused:" "${xm_err[alice]}")
  if kill -0 "${xm_pid[alice]}" 2>/dev/null && [ "$refused" -ge 2 ]; then
    row_pass $c "a refused certificate is refused at every attempt and the messenger stays up" \
      "$refused refusals in 4 s, the log: $(grep -F 'certificate refused:' "${xm_err[alice]}" | head -n 1 | cut -c 25-130)..."
  else
    rc=$(wait "${xm_pid[alice]}" 2>/dev/null; echo $?)
    row_fail $c "the messenger stays up through the refusals" "$refused refusals, status $rc"
    return 1
  fi
  if e2e_wait 40 "alice signed in" xm_online alice; then
    signed=$((SECONDS - since))
    row_pass $c "once the line is clean the messenger signs in by itself" \
      "signed in $signed s after the start, backoff $(grep -o 'trying again in [0-9]* s' "${xm_err[alice]}" | tail -n 1)"
  else
    row_fail $c "once the line is clean the messenger signs in by itself"
  fi
  xm_stop alice
}

wanted stream-end && case_stream_end
wanted mitm && case_mitm
xl_summary "XMPP ends ($cases)"
