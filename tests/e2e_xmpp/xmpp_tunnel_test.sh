#!/usr/bin/env bash
# End-to-end test over XMPP: alice's messenger and client-mode gateway in host A, bob's
# messenger, server-mode gateway and a cvs pserver in host B, and between them one Prosody
# (host C) or two federated ones (C1 for a.example, C2 for b.example, server to server over
# TLS). The messengers subscribe to each other by their settings. Checks the time from "open"
# to the first byte, cvs login, a checkout of more than a thousand files (binary files,
# Japanese names) byte for byte, a commit landing in B, 5 MB each way at once byte-exact with
# the throughput of each direction (at least 90 % of 512,000 B/s) and the CPU per MB of the
# messengers and servers, and a slow reader that loses nothing.
# With --layout delay the link between A and C is a vde link: the checks there run with
# 100 ms added in each direction (200 ms more round trip; --delay MS sets another value): one
# direction at a time must still reach 80 % of the ceiling, and the slow reader loses nothing.
# Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: xmpp_tunnel_test.sh --messenger PATH --gateway PATH --pontractl PATH
#          [--kind headless|pontra] [--layout one|federated|delay] [--delay MS] [--only cvs]
#          [--messenger-key KEY=VALUE]...
#          [--screen offscreen|xvfb|display] [--screenshots DIR] [--linger SECONDS]
#   --kind headless  the gateway is pontra-headless; pontra: the real program
#   --only cvs       only the cvs login, checkout and commit (a quick demonstration)
#   --messenger-key  a setting for both messengers (WINDOW=16, ...), to try other values
#   --screen, --screenshots, --linger: where the program's windows go, as in
#                    tests/e2e/cvs_tunnel_test.sh
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xmpp_lib.sh
. "$here/xmpp_lib.sh"

layout=one
delay_ms=100
extra_keys=()
only=""
linger=0
while [ $# -gt 0 ]; do
  case $1 in
    --messenger) XM=$2; shift 2 ;;
    --gateway) GATEWAY=$2; shift 2 ;;
    --pontractl) PONTRACTL=$2; shift 2 ;;
    --kind) KIND=$2; shift 2 ;;
    --layout) layout=$2; shift 2 ;;
    --delay) delay_ms=$2; shift 2 ;;
    --messenger-key) extra_keys+=("$2"); shift 2 ;;
    --only) only=$2; shift 2 ;;
    --screen) SCREEN=$2; shift 2 ;;
    --screenshots) SHOTS=$2; shift 2 ;;
    --linger) linger=$2; shift 2 ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$XM" ] || { echo "--messenger must name the xmppmessenger program" >&2; exit 2; }
[ -x "$GATEWAY" ] || { echo "--gateway must name an executable" >&2; exit 2; }
[ -x "$PONTRACTL" ] || { echo "--pontractl must name an executable" >&2; exit 2; }
case $KIND in headless|pontra) ;; *) echo "--kind is headless or pontra" >&2; exit 2 ;; esac
case $layout in one|federated|delay) ;; *) echo "--layout is one, federated or delay" >&2; exit 2 ;; esac
case $only in ""|cvs) ;; *) echo "--only takes cvs" >&2; exit 2 ;; esac
case $SCREEN in
  offscreen) ;;
  xvfb)
    if ! command -v Xvfb >/dev/null || ! command -v xwd >/dev/null; then
      echo "--screen xvfb needs Xvfb and xwd: run scripts/deps" >&2
      exit 1
    fi
    ;;
  display) [ -n "${DISPLAY:-}" ] || { echo "--screen display needs \$DISPLAY" >&2; exit 2; } ;;
  *) echo "--screen is offscreen, xvfb or display" >&2; exit 2 ;;
esac
[ -z "$SHOTS" ] || [ "$SCREEN" = xvfb ] || { echo "--screenshots needs --screen xvfb" >&2; exit 2; }
if ! [[ $delay_ms =~ ^[0-9]+$ ]] || [ "$delay_ms" -gt 2000 ]; then
  echo "--delay takes 0 to 2000 ms" >&2
  exit 2
fi
if ! [[ $linger =~ ^[0-9]+$ ]] || [ "$linger" -gt 3600 ]; then
  echo "--linger takes 0 to 3600 seconds" >&2
  exit 2
fi

xl_require
e2e_init
case $layout in
  one) xl_layout_one ;;
  delay) xl_layout_one vde ;;
  federated) xl_layout_federated ;;
esac
pass "hosts, links, DNS, CA and ${#SERVERS[@]} server(s) for $ALICE and $BOB"

# In the federated run bob uses direct TLS, alice STARTTLS.
bob_keys=("${extra_keys[@]}")
[ "$layout" = federated ] && bob_keys+=(TLS=direct)
xm_pair "${extra_keys[@]}" -- "${bob_keys[@]}" || e2e_die "the messengers did not sign in and see each other"
pass "both messengers sign in over TLS and have each other as a contact"

if [ "$layout" != delay ]; then
  xl_make_repository >"$e2e_dir/setup.log" 2>&1 ||
    { cat "$e2e_dir/setup.log"; e2e_die "cannot make the cvs repository"; }
fi
gw_start bob server
gw_start alice client
gw_attached alice 0 60 || e2e_die "alice's gateway did not attach to her messenger"
gw_attached bob 0 60 || e2e_die "bob's gateway did not attach to his messenger"
pass "both gateways attach to their messengers"
if [ "$layout" = delay ]; then
  xl_delay "$delay_ms" || e2e_die "wirefilter did not take the delay"
  figure "delay on the link between A and C: $delay_ms ms in each direction; round trip A to the server $(xl_rtt_ms A 10.77.0.1) ms, B to the server $(xl_rtt_ms B 10.77.0.1) ms"
fi

# The time from "open" is taken where the gateway says when bob is connectable (headless).
if [ "$KIND" = headless ]; then
  if gw_connectable 60; then
    step_first_byte
  else
    check_fail "alice's gateway never saw bob connectable"
  fi
fi
gw_open 60 || e2e_die "alice's gate did not open (no listener on 2401 in host A)"
pass "alice's gate is open and her side listens on 127.0.0.1:2401"

if [ "$layout" != delay ]; then
  xl_cvs_start || e2e_die "the cvs pserver did not start in host B"
  step_cvs_login
  step_cvs_checkout && step_cvs_commit
  gw_screenshot alice client-alice
  gw_screenshot bob server-bob
  # The same checkout compressed, for the figure (what the README tells users to do).
  [ -z "$only" ] && CVS_Z=-z6 step_cvs_checkout wc-z6
  xl_service_stop
  if [ -z "$only" ]; then
    step_duplex "5 MB each way at once through ${#SERVERS[@]} server(s) is byte-exact" 5242880 90
    step_slow_reader "${#SERVERS[@]} server(s)"
    [ "$layout" = one ] && step_slow_reader_small "${#SERVERS[@]} server(s)"
  fi
else
  step_one_way "one direction with $((2 * delay_ms)) ms more round trip" 3145728 80
  step_slow_reader "with $((2 * delay_ms)) ms more round trip"
fi

for who in alice bob; do
  e2e_alive "${gw_pid[$who]}" || check_fail "$who's gateway ended during the run"
  e2e_alive "${xm_pid[$who]}" || check_fail "$who's messenger ended during the run"
  figure "$who's messenger: $(xm_ctl "$who" status 2>/dev/null | tr '\n' ' ')"
done
gw_no_queue_refusal
xl_peak_memory
if [ "$linger" -gt 0 ]; then
  e2e_log "the gateways keep running for $linger s"
  sleep "$linger"
fi
gw_stop_all
xl_summary "XMPP end to end ($layout, $KIND gateway)"
