#!/usr/bin/env bash
# A soak: PONTRA_SOAK_MINUTES (default 2) of mixed traffic through the tunnel, connections one
# after another with a seeded mix of sizes (0 bytes to 1 MB), directions and clients that hang
# up in the middle of a download. Every connection must be byte-exact; the figures reported are
# bytes moved, connections, and the resident memory, descriptors and threads of each gateway at
# the start and the end.
#
# usage: soak_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
set -uo pipefail
fault_section=fault
fault_test=soak
# shellcheck source=faults_lib.sh
. "$(dirname "$0")/faults_lib.sh"
minutes=${PONTRA_SOAK_MINUTES:-2}
if ! [[ $minutes =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ] || [ "$minutes" -gt 1440 ]; then
  echo "PONTRA_SOAK_MINUTES takes whole minutes from 1 to 1440" >&2
  exit 2
fi

fault_two_hosts
start_service
r=$(run_client --timeout 60 --deadline $((minutes * 60 + 600)) run --minutes "$minutes" --mixed \
  --progress 100 --watch "alice=$gw_a" --watch "bob=$gw_b")
echo "  client: ${r:0:1500}"
connections=$(json_field "$r" connections)
if [ "$(json_field "$r" ok)" = True ]; then
  fault_pass "$minutes minutes of mixed traffic, every connection byte-exact" \
    "$connections connections ($(json_field "$r" aborted) hung up early), $(json_field "$r" bytes_up) bytes up, $(json_field "$r" bytes_down) down"
else
  fault_check_fail "$minutes minutes of mixed traffic, every connection byte-exact" \
    "$(json_field "$r" failed) of $connections failed; first: $(json_field "$r" failures | cut -c 1-300)"
fi
served_all() { [ "$(grep -c '"role": "serve"' "$service_out")" -ge "${connections:-0}" ]; }
e2e_wait 15 "the service to report every connection" served_all
s=$(fault_in "$NS_B" "${FT[@]}" served "$service_out" "$r")
if [ "$(json_field "$s" ok)" = True ]; then
  fault_pass "the service in B got every complete connection's bytes exactly" \
    "$(json_field "$s" served) connections"
else
  fault_check_fail "the service in B got every complete connection's bytes exactly" \
    "$(json_field "$s" served) of $(json_field "$s" wanted); missing: $(json_field "$s" missing)"
fi
for who in alice bob; do
  figure() { json_field "$r" "watch.$who.$1.$2"; }
  fault_record INFO "$who's gateway over the soak" \
    "resident memory $(figure start rss_kb) kB at the start, $(figure end rss_kb) kB at the end; descriptors $(figure start fds) to $(figure end fds); threads $(figure start threads) to $(figure end threads)"
done
check_transfer "after the soak a transfer is byte-exact" 1048576

e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
fault_finish
