#!/usr/bin/env bash
# Many connections one after another (default 500), each moving 100 KB each way: all must be
# byte-exact, and both gateways must end with the descriptors and threads they had after the
# first connection.
#
# usage: many_connections_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--results DIR]
#          [COUNT [SIZE]]
set -uo pipefail
fault_section=fault
fault_test=many-connections
# shellcheck source=faults_lib.sh
. "$(dirname "$0")/faults_lib.sh"
count=${1:-500}
size=${2:-102400}
[[ $count =~ ^[1-9][0-9]*$ ]] && [[ $size =~ ^[0-9]+$ ]] || { echo "COUNT and SIZE are numbers" >&2; exit 2; }
fault_test=many-connections-$count
[ -z "$results_dir" ] || rm -f "$results_dir/$fault_section.$fault_test.tsv"

fault_two_hosts
start_service
r=$(run_client --timeout 60 --deadline 1800 run --count "$count" --size "$size" --progress 50 \
  --watch "alice=$gw_a" --watch "bob=$gw_b")
echo "  client: $r"
ok=$(json_field "$r" ok)
done_count=$(json_field "$r" connections)
failed=$(json_field "$r" failed)
if [ "$ok" = True ] && [ "$done_count" = "$count" ]; then
  fault_pass "$count connections one after another, $size bytes each way, all byte-exact" \
    "$(json_field "$r" bytes_up) bytes up, $(json_field "$r" bytes_down) down in $(json_field "$r" seconds) s"
else
  fault_check_fail "$count connections one after another, $size bytes each way, all byte-exact" \
    "$failed of $done_count failed; first: $(json_field "$r" failures | cut -c 1-300)"
fi
# The service saw every connection complete as well (its last line may trail the client's).
served_all() { [ "$(grep -c '"role": "serve"' "$service_out")" -ge "${done_count:-0}" ]; }
e2e_wait 15 "the service to report every connection" served_all
served_ok=$(grep -c '"ok": true' "$service_out")
if [ "$served_ok" -eq "$count" ]; then
  fault_pass "the service in B got every connection's bytes exactly" "$served_ok connections"
else
  fault_check_fail "the service in B got every connection's bytes exactly" \
    "$served_ok of $count; first bad: $(grep -m1 '"ok": false' "$service_out" | cut -c 1-300)"
fi

for who in alice bob; do
  for what in fds threads; do
    first=$(json_field "$r" "watch.$who.after_first.$what")
    end=$(json_field "$r" "watch.$who.end.$what")
    peak=$(json_field "$r" "watch.$who.peak.$what")
    if [ -n "$first" ] && [ "$first" = "$end" ]; then
      fault_pass "$who's gateway ends with the $what it had after the first connection" \
        "$what: $first after the first, $end at the end, peak $peak"
    else
      fault_check_fail "$who's gateway ends with the $what it had after the first connection" \
        "$what: ${first:-?} after the first, ${end:-?} at the end, peak ${peak:-?}"
    fi
  done
  fault_record INFO "$who's resident memory" \
    "$(json_field "$r" "watch.$who.after_first.rss_kb") kB after the first connection, $(json_field "$r" "watch.$who.end.rss_kb") kB at the end"
done

e2e_alive "$gw_a" && e2e_alive "$gw_b" || fault_check_fail "both gateways keep running"
stop_gateways "$gw_a" "$gw_b"
fault_finish
