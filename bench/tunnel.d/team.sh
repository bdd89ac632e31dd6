# shellcheck shell=bash
# The team group of bench/tunnel: one server-mode gateway (pontra-headless, host B, in front of
# the benchmark's service on 127.0.0.1:2401) and client-mode gateways for several contacts in
# host A, contact i listening on 127.0.0.1:(3000 + i); every contact fetches the same size at
# once. Sourced by bench/tunnel after rows.sh; uses its variables (DATA, HOST_A, HOST_B, procs,
# the programs and the options).
# shellcheck disable=SC2153,SC2154  # those variables are set where this is sourced

team_gw_pids=()

# team_row_add ID KIND CONTACTS CONNECTIONS TITLE [NOTE]
team_row_add() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$team_pace" "$team_size" "$5" \
    "${6:-}" >>"$DATA/team.tsv"
}

team_settings() {  # FOLDER APPMODE [PORT]
  mkdir -p "$1"
  {
    printf '[SYSTEM]\nAPPMODE=%s\nSOUNDMODE=0\nENABLEUSER=1\nPACKETSPERTICK=%s\n' "$2" "$team_pace"
    [ -z "${3:-}" ] || printf '[ENTRY0]\nCLIENTPORT=%s\n' "$3"
  } >"$1/PontraForCVS.ini"
}

# team_gateway NAME A|B DESKTOP FOLDER [OPTIONS...]: pontra-headless for one side.
team_gateway() {
  local name=$1 desk=$3 folder=$4
  local -n host="HOST_$2"
  shift 4
  e2e_start "$name" "${host[@]}" env QB_DESKTOP="$desk" "$headless" --config "$folder" \
    --desktop "$desk" "$@"
  team_gw_pids+=("$e2e_last_pid")
}

# team_gateways_up N DESKTOP_OF SERVER_CONTACT: the server gateway of the desktop of "srv" and
# the client gateways of contacts 1..N, each opening its gate to SERVER_CONTACT; waits for the N
# listeners. DESKTOP_OF is a function printing the desktop of a name.
team_gateways_up() {
  local n=$1 desktop_of=$2 server=$3 i
  team_settings "$e2e_dir/team-gw-srv" 0
  team_gateway team-gw-srv B "$($desktop_of srv)" "$e2e_dir/team-gw-srv"
  procs[team-srv]=$e2e_last_pid
  for ((i = 1; i <= n; i++)); do
    team_settings "$e2e_dir/team-gw-$i" 1 $((3000 + i))
    team_gateway "team-gw-$i" A "$($desktop_of "$i")" "$e2e_dir/team-gw-$i" --select "$server" \
      --open-when-connectable
  done
  sleep 1
  check_pid "${procs[team-srv]}" pontra-headless
  for ((i = 1; i <= n; i++)); do
    e2e_wait 120 "contact $i's gate open" listening A $((3000 + i)) || return 1
  done
}

team_gateways_down() {
  local pid
  for pid in "${team_gw_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${team_gw_pids[@]}"; do
    e2e_wait 20 "gateway $pid to end" bash -c "! kill -0 $pid 2>/dev/null" ||
      e2e_log "gateway $pid did not end when asked to"
    e2e_stop_pid "$pid"
    e2e_forget "$pid"
  done
  team_gw_pids=()
  unset 'procs[team-srv]'
}

# team_fetch ROW PORT...: one fetch of team_size bytes per PORT, all started at once; their
# lines go to $DATA/ROW.jsonl, with CPU and memory snapshots of the server gateway around them.
team_fetch() {
  local row=$1 port jobs=() job limit
  shift
  limit=$((team_size / 100000 + 300))
  : >"$DATA/$row.jsonl"
  take "$row-start"
  for port in "$@"; do
    timeout "$limit" "${HOST_A[@]}" "$PY" "$here/bench_tool.py" --port "$port" \
      --deadline $((limit - 5)) fetch --size "$team_size" --label "$port" \
      --out "$DATA/$row.jsonl" >/dev/null 2>>"$DATA/client.err" &
    jobs+=("$!")
  done
  for job in "${jobs[@]}"; do wait "$job" || e2e_fail "$row: a fetch failed"; done
  take "$row-end"
}

# ---------------------------------------------------------------- skypesim
team_sim_desktop() { printf '%s' "$e2e_dir/team-desk-$1"; }

team_sim_start() {  # N
  local n=$1 i contacts=""
  for ((i = 1; i <= n; i++)); do contacts+="${contacts:+,}c$i"; done
  {
    printf '[skypesim]\nlatency = 0\n\n'
    printf '[user srv]\ndesktop = %s\npresence = ONLINE\nattach = success\ncontacts = %s\n\n' \
      "$(team_sim_desktop srv)" "$contacts"
    for ((i = 1; i <= n; i++)); do
      printf '[user c%s]\ndesktop = %s\npresence = ONLINE\nattach = success\ncontacts = srv\n\n' \
        "$i" "$(team_sim_desktop "$i")"
    done
  } >"$e2e_dir/team-sim.ini"
  for ((i = 1; i <= n; i++)); do install -d -m 700 "$(team_sim_desktop "$i")"; done
  install -d -m 700 "$(team_sim_desktop srv)"
  TEAM_CTL="$e2e_dir/team-sim.ctl"
  rm -f "$TEAM_CTL"
  e2e_start team-skypesim "$skypesim" --config "$e2e_dir/team-sim.ini" --control "$TEAM_CTL"
  team_sim_pid=$e2e_last_pid
  e2e_wait 15 "skypesim control socket" test -S "$TEAM_CTL" || return 1
  procs[team-skypesim]=$team_sim_pid
}

team_sim_stop() {
  timeout 5 "$skypesim" ctl "$TEAM_CTL" stop >/dev/null 2>&1
  e2e_wait 10 "skypesim to end" bash -c "! kill -0 $team_sim_pid 2>/dev/null"
  e2e_stop_pid "$team_sim_pid"
  e2e_forget "$team_sim_pid"
  unset 'procs[team-skypesim]'
}

# team_sim_row N: N contacts, one fetch each, at once.
team_sim_row() {
  local n=$1 row="team-sim-$1" ports=() i
  e2e_log "$row: $n contacts fetch $team_size bytes each at once"
  if ! team_sim_start "$n" || ! team_gateways_up "$n" team_sim_desktop srv; then
    team_row_add "$row" sim "$n" 1 "skypesim, $n contacts" "not available: the gates did not open"
    team_gateways_down
    team_sim_stop
    return 0
  fi
  for ((i = 1; i <= n; i++)); do ports+=($((3000 + i))); done
  team_fetch "$row" "${ports[@]}"
  team_row_add "$row" sim "$n" 1 "skypesim, $n contacts"
  team_gateways_down
  team_sim_stop
}

# team_conn_row K: one contact, K fetches at once on its one port.
team_conn_row() {
  local k=$1 row="team-conn-$1" ports=() i
  e2e_log "$row: one contact fetches $team_size bytes over $k connections at once"
  if ! team_sim_start 1 || ! team_gateways_up 1 team_sim_desktop srv; then
    team_row_add "$row" conn 1 "$k" "skypesim, 1 contact, $k connections" \
      "not available: the gate did not open"
    team_gateways_down
    team_sim_stop
    return 0
  fi
  for ((i = 1; i <= k; i++)); do ports+=(3001); done
  team_fetch "$row" "${ports[@]}"
  team_row_add "$row" conn 1 "$k" "skypesim, 1 contact, $k connections"
  team_gateways_down
  team_sim_stop
}

# ---------------------------------------------------------------- xmpp
team_xm_desktop() { printf '%s' "$e2e_dir/desk-t$1"; }

# team_xmpp_row N: N contacts and the server on one Prosody, SOCKS5 bytestreams through its
# proxy65; the figures only when every stream went that way.
team_xmpp_row() {
  local n=$1 row="team-xmpp-$1" i team="" who
  local keys=(BYTESTREAMS=proxy PROXY=proxy.c.example)
  e2e_log "$row: $n contacts over XMPP (SOCKS5 via proxy65)"
  for ((i = 1; i <= n; i++)); do team+="${team:+,}t$i@c.example"; done
  xl_account c tsrv@c.example || { team_row_add "$row" xmpp "$n" 1 "XMPP SOCKS5, $n contacts" \
    "not available: no accounts"; return 0; }
  for ((i = 1; i <= n; i++)); do xl_account c "t$i@c.example" || return 0; done
  xm_config tsrv B tsrv@c.example "SUBSCRIBE=$team" "ACCEPT=$team" "${keys[@]}" \
    DIRECTADDRESS=10.77.2.2
  for ((i = 1; i <= n; i++)); do
    xm_config "t$i" A "t$i@c.example" SUBSCRIBE=tsrv@c.example ACCEPT=tsrv@c.example "${keys[@]}" \
      DIRECTADDRESS=10.77.1.2
  done
  local ready=1
  for who in tsrv $(seq -f 't%g' 1 "$n"); do xm_start "$who"; done
  for who in tsrv $(seq -f 't%g' 1 "$n"); do e2e_wait 30 "$who online" xm_online "$who" || ready=0; done
  for ((i = 1; i <= n; i++)); do
    e2e_wait 30 "t$i a contact of tsrv" xm_has_contact tsrv "t$i@c.example" || ready=0
  done
  procs[team-xm-srv]=${xm_pid[tsrv]}
  if [ "$ready" = 1 ] && team_gateways_up "$n" team_xm_desktop tsrv@c.example; then
    team_fetch "$row" $(seq 3001 $((3000 + n)))
    local proxied=0 total=0
    for who in tsrv $(seq -f 't%g' 1 "$n"); do
      total=$((total + $(grep -cE 'bytestream (to|from) [^ ]+ for [^ ]+ is ' "${xm_err[$who]}")))
      proxied=$((proxied + $(grep -E 'bytestream (to|from) [^ ]+ for [^ ]+ is ' "${xm_err[$who]}" |
        grep -ciE 'socks5 proxy|via proxy')))
    done
    if [ "$total" -gt 0 ] && [ "$proxied" = "$total" ]; then
      team_row_add "$row" xmpp "$n" 1 "XMPP, SOCKS5 via proxy65, $n contacts"
    else
      team_row_add "$row" xmpp "$n" 1 "XMPP, SOCKS5 via proxy65, $n contacts" \
        "not available: $proxied of $total bytestreams went through the proxy"
    fi
  else
    team_row_add "$row" xmpp "$n" 1 "XMPP, SOCKS5 via proxy65, $n contacts" \
      "not available: the messengers or the gates were not ready"
  fi
  team_gateways_down
  for who in tsrv $(seq -f 't%g' 1 "$n"); do xm_stop "$who"; done
  unset 'procs[team-xm-srv]'
}

team_rows() {
  local n k
  headless=$build/src/headless/pontra-headless
  [ -x "$headless" ] || { e2e_fail "not built: $headless"; return 1; }
  listening B 2401 || service_start || e2e_die "no service in B for the team rows"
  for n in 1 4 16; do team_sim_row "$n"; done
  for k in 1 4 8; do team_conn_row "$k"; done
  if [ "$xmpp_ok" = 1 ]; then
    team_xmpp_row 4
  else
    team_row_add team-xmpp-4 xmpp 4 1 "XMPP, SOCKS5 via proxy65, 4 contacts" \
      "not available: ${xmpp_why:-the xmpp layout was not made}"
  fi
}
