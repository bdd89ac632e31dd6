# shellcheck shell=bash
# The steps of bench/tunnel: programs, services, measurements and the rows they fill. Sourced
# after tests/e2e_xmpp/xmpp_lib.sh; uses the variables bench/tunnel sets (DATA, CPU, ROWS,
# HOST_A, HOST_B, CLIENT, procs, the programs and the options).
# shellcheck disable=SC2153,SC2154  # those variables, and the libraries', are set where this is sourced

# ---------------------------------------------------------------- rows and /proc figures
# row_add ID GROUP KIND PACE SECONDS TITLE PROCS [TRANSPORT] [NOTE]: one row of the report.
# KIND tunnel|relay|xmpp; PROCS the comma-separated labels of procs whose CPU the row counts;
# a NOTE makes the row "not available" with that reason.
row_add() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$7" "${8:-}" \
    "${9:-}" >>"$ROWS"
}

# One line per process: LABEL SNAPSHOT UPTIME_S TICKS (utime+stime+cutime+cstime) VMHWM_KB
snapshot() {
  local now label pid stat ticks hwm
  now=$(cut -d' ' -f1 /proc/uptime)
  for label in "${!procs[@]}"; do
    pid=${procs[$label]}
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    ticks=$((${12} + ${13} + ${14} + ${15}))
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    printf '%s %s %s %s %s\n' "$label" "$snapshot_name" "$now" "$ticks" "${hwm:-0}" >>"$CPU"
  done
}
take() { snapshot_name=$1; snapshot; }

# Something listens on PORT inside host A or B.
listening() {  # A|B PORT
  local -n host="HOST_$1"
  "${host[@]}" ss -Hltn "sport = :$2" 2>/dev/null | grep -q .
}
not_listening() { ! listening "$@"; }

# The pid started must be the program itself (the host prefix and env exec, they do not fork).
check_pid() {  # PID NAME
  local comm
  comm=$(cat "/proc/$1/comm" 2>/dev/null)
  [ "$comm" = "$2" ] || e2e_die "pid $1 is '$comm', not $2: the figures would be of the wrong process"
}

# ---------------------------------------------------------------- the service in B
service_start() {
  e2e_wait 15 "port 2401 free in B" not_listening B 2401 || return 1
  e2e_start service "${HOST_B[@]}" "$PY" "$here/bench_tool.py" --deadline 3600 serve \
    --log "$SERVICE_LOG"
  procs[service]=$e2e_last_pid
  e2e_wait 15 "the service listening in B" listening B 2401
}
service_stop() {
  e2e_stop_group "${procs[service]}"
  e2e_forget "${procs[service]}"
  e2e_wait 15 "port 2401 free in B" not_listening B 2401
}

# ---------------------------------------------------------------- messengers and gateways
sim_start() {
  DESK_A="$e2e_dir/alice" DESK_B="$e2e_dir/bob" e2e_messenger_config "$e2e_dir/skypesim.ini"
  install -d -m 700 "$e2e_dir/alice" "$e2e_dir/bob"
  CTL="$e2e_dir/skypesim.ctl"
  e2e_start skypesim "$skypesim" --config "$e2e_dir/skypesim.ini" --control "$CTL"
  sim_pid=$e2e_last_pid
  e2e_wait 15 "skypesim control socket" test -S "$CTL" || e2e_die "skypesim did not start"
  check_pid "$sim_pid" skypesim
  procs[skypesim]=$sim_pid
}
sim_stop() {
  timeout 5 "$skypesim" ctl "$CTL" stop >/dev/null 2>&1
  e2e_wait 10 "skypesim to end" bash -c "! kill -0 $sim_pid 2>/dev/null"
  e2e_stop_pid "$sim_pid"
  e2e_forget "$sim_pid"
  unset 'procs[skypesim]'
}

write_settings() {  # FOLDER APPMODE PACE (default: no PACKETSPERTICK, as a new user has it)
  local pace="PACKETSPERTICK=$3\n"
  [ "$3" = default ] && pace=""
  printf "[SYSTEM]\nAPPMODE=%s\nSOUNDMODE=0\nEVENTLOG=1\n${pace}[CLIENT]\nAUTOCONNECT=0\nAUTOCONNECTUSER=\n" \
    "$2" >"$1/PontraForCVS.ini"
}

gw_runs_total=0
start_gateway() {  # NAME A|B FOLDER DESKTOP
  local name=$1 folder=$3 desk=$4 console=()
  local -n host="HOST_$2"
  # The program works in the folder its binary is in, so each side gets a link of its own.
  # Each start takes the gateway of its row (--before runs another build's).
  ln -f "$gateway" "$folder/pontra" 2>/dev/null || cp -f "$gateway" "$folder/pontra"
  [ "$trace" = 1 ] && console=(-X473)
  gw_runs_total=$((gw_runs_total + 1))
  e2e_start "$name-$gw_runs_total" "${host[@]}" env QB_DESKTOP="$desk" QT_QPA_PLATFORM=offscreen \
    PONTRA_MESSAGEBOX=stderr "$folder/pontra" "${console[@]}"
  e2e_last_gateway=$e2e_last_pid
}

open_gate() {  # DESKTOP_A SECONDS
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    timeout 5 "$pontractl" open --desktop "$1" >/dev/null 2>&1
    e2e_wait 3 "alice's gateway listening on 2401" listening A 2401 && return 0
  done
  return 1
}

# gateways_start PACE DESKTOP_A DESKTOP_B WHAT: both gateways with PACKETSPERTICK=PACE on the
# two desktops (WHAT names the messenger in the log), alice's gate open.
gateways_start() {
  local pace=$1
  GW_A="$e2e_dir/gw-alice" GW_B="$e2e_dir/gw-bob" GW_DESK_A=$2 GW_DESK_B=$3
  mkdir -p "$GW_A" "$GW_B"
  write_settings "$GW_A" 1 "$pace"
  write_settings "$GW_B" 0 "$pace"
  start_gateway gw-bob B "$GW_B" "$GW_DESK_B"
  gw_b=$e2e_last_gateway
  start_gateway gw-alice A "$GW_A" "$GW_DESK_A"
  gw_a=$e2e_last_gateway
  sleep 1
  check_pid "$gw_a" pontra
  check_pid "$gw_b" pontra
  procs[gw-alice]=$gw_a
  procs[gw-bob]=$gw_b
  open_gate "$GW_DESK_A" 90 || { e2e_fail "pace $pace over $4: alice's gate did not open"; return 1; }
  e2e_log "pace $pace over $4: the gate is open"
}

gateways_stop() {
  local pid
  timeout 5 "$pontractl" quit --desktop "$GW_DESK_A" >/dev/null 2>&1
  timeout 5 "$pontractl" quit --desktop "$GW_DESK_B" >/dev/null 2>&1
  for pid in "$gw_a" "$gw_b"; do
    e2e_wait 20 "gateway $pid to end" bash -c "! kill -0 $pid 2>/dev/null" ||
      e2e_fail "gateway $pid did not end when asked to"
    e2e_stop_pid "$pid"
    e2e_forget "$pid"
  done
  unset 'procs[gw-alice]' 'procs[gw-bob]'
  e2e_wait 15 "port 2401 free in A" not_listening A 2401 || e2e_die "2401 still busy in A"
}

relay_start() {
  local sock="$e2e_dir/relay.sock"
  e2e_start relay-b "${HOST_B[@]}" socat UNIX-LISTEN:"$sock",fork TCP:127.0.0.1:2401
  procs[relay-b]=$e2e_last_pid
  e2e_wait 15 "the relay socket" test -S "$sock" || e2e_die "no relay socket"
  e2e_start relay-a "${HOST_A[@]}" socat TCP-LISTEN:2401,bind=127.0.0.1,reuseaddr,fork \
    UNIX-CONNECT:"$sock"
  procs[relay-a]=$e2e_last_pid
  e2e_wait 15 "the relay listening in A" listening A 2401 || e2e_die "no relay in A"
  check_pid "${procs[relay-a]}" socat
  check_pid "${procs[relay-b]}" socat
}
relay_stop() {
  local label
  for label in relay-a relay-b; do
    e2e_stop_group "${procs[$label]}"
    e2e_forget "${procs[$label]}"
    unset "procs[$label]"
  done
  e2e_wait 15 "port 2401 free in A" not_listening A 2401 || e2e_die "2401 still busy in A"
}

# ---------------------------------------------------------------- bulk and latency
# bulk ROW DIRECTION SECONDS: one transfer; the client's and the service's result lines go to
# $DATA/ROW-DIRECTION.jsonl, with CPU snapshots around it.
bulk() {
  local row=$1 dir=$2 secs=$3 lines
  local file="$DATA/$row-$dir.jsonl"
  lines=$(wc -l <"$SERVICE_LOG")
  e2e_log "$row: $dir for $secs s"
  take "$row-$dir-start"
  [ "$profile" = 1 ] && [ "$row" = sim-p1 ] && [ "$dir" = both ] && start_profiles "$secs"
  timeout $((secs + 120)) "${CLIENT[@]}" --deadline $((secs + 100)) bulk --direction "$dir" \
    --seconds "$secs" --out "$file" >/dev/null 2>>"$DATA/client.err" &
  local client=$!
  wait "$client" || e2e_fail "$row $dir: the client failed"
  [ "$profile" = 1 ] && [ "$row" = sim-p1 ] && [ "$dir" = both ] && finish_profiles
  take "$row-$dir-end"
  if [ "$dir" != down ]; then
    e2e_wait 60 "the service's line for $row $dir" \
      bash -c "[ \$(wc -l <'$SERVICE_LOG') -gt $lines ]" || e2e_fail "$row $dir: no service line"
  fi
  sleep 1
  tail -n "+$((lines + 1))" "$SERVICE_LOG" >>"$file"
}

# perf samples of both gateways and skypesim during a transfer of SECONDS.
profile_pids=()
start_profiles() {
  local label
  command -v perf >/dev/null || { e2e_log "perf is missing: no profile"; return 0; }
  for label in gw-alice gw-bob skypesim; do
    perf record -q -F 999 -g -p "${procs[$label]}" -o "$DATA/perf-$label.data" -- \
      sleep "$1" >"$DATA/perf-$label.log" 2>&1 &
    profile_pids+=("$!")
  done
}
finish_profiles() {
  local pid label
  for pid in "${profile_pids[@]}"; do
    timeout 30 tail --pid="$pid" -f /dev/null
    wait "$pid" 2>/dev/null
  done
  mkdir -p "$out/profile"
  for label in gw-alice gw-bob skypesim; do
    [ -s "$DATA/perf-$label.data" ] || continue
    timeout 120 perf report -i "$DATA/perf-$label.data" --no-children --percent-limit 0.7 \
      --sort dso,symbol --stdio -g none 2>/dev/null | grep -v "^$" | cut -c 1-150 >"$out/profile/$label.txt"
    timeout 120 perf report -i "$DATA/perf-$label.data" --children --percent-limit 3 \
      --sort symbol --stdio -g none 2>/dev/null | grep -v "^$" | cut -c 1-150 >"$out/profile/$label-children.txt"
  done
  e2e_log "profiles in $out/profile"
}

# latency ROW NAME PAUSE [COUNT]: COUNT connections one after another, PAUSE s apart on average.
# A failed connection is a figure of the run, not a fault of the benchmark.
latency() {
  local n=${4:-$count} limit
  limit=$("$PY" -c "print(int($n * ($3 * 1.5 + 5) + 70))")
  e2e_log "$1: $2 over $n connections, ${3} s apart"
  timeout "$limit" "${CLIENT[@]}" --deadline $((limit - 5)) latency --count "$n" --pause "$3" \
    --out "$DATA/$1-$2.jsonl" >/dev/null 2>>"$DATA/client.err" ||
    e2e_log "$1 $2: some connections failed (counted in the table)"
}

# settle: what runs after each transfer of a row (xmpp rows wait for the streams to drain).
settle=(true)
measure_row() {  # ROW SECONDS [b2b]
  local dir
  for dir in up down both; do
    bulk "$1" "$dir" "$2"
    "${settle[@]}"
  done
  latency "$1" latency "$pause"
  [ "${3:-}" = b2b ] && latency "$1" back-to-back "$quick_pause"
  return 0
}

# ---------------------------------------------------------------- echo
# echo_row ROW TITLE [COUNT] [TSV]: COUNT ($exchanges) request/response exchanges of 10 bytes on
# one connection; the row is listed in $DATA/TSV (echo.tsv).
echo_row() {
  local n=${3:-$exchanges} limit
  limit=$((n / 2 + 120))
  e2e_log "$1: $n exchanges of 10 bytes"
  timeout "$limit" "${CLIENT[@]}" --deadline $((limit - 5)) echo --count "$n" --size 10 \
    --out "$DATA/$1-echo.jsonl" >/dev/null 2>>"$DATA/client.err" ||
    e2e_fail "$1: the echo exchanges did not all complete"
  printf '%s\t%s\n' "$1" "$2" >>"$DATA/${4:-echo.tsv}"
}

# ---------------------------------------------------------------- checkout
BENCH_CVS_USER=bench
# make_repository: a cvs repository in $e2e_dir/repo whose module "tree" is the tree that
# make_tree.py writes into $e2e_dir/content/tree.
make_repository() {
  BENCH_REPO="$e2e_dir/repo" BENCH_CONTENT="$e2e_dir/content"
  BENCH_CVS_PASS=$("$PY" -c 'import secrets; print(secrets.token_hex(12))')
  mkdir -p "$BENCH_CONTENT"
  "$PY" "$here/make_tree.py" "$BENCH_CONTENT/tree" >"$DATA/tree.json" || return 1
  cvs -Q -d "$BENCH_REPO" init || return 1
  local hash
  hash=$("$PY" -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_SHA512)))' "$BENCH_CVS_PASS") || return 1
  # The pserver runs each session as that system user: the repository must be writable by it.
  printf '%s:%s:nobody\n' "$BENCH_CVS_USER" "$hash" >"$BENCH_REPO/CVSROOT/passwd"
  (cd "$BENCH_CONTENT/tree" && cvs -Q -d "$BENCH_REPO" import -W "*.bin -k 'b'" -m "import" tree \
    bench start) || return 1
  chown -R nobody:nogroup "$BENCH_REPO"
}

pserver_start() {
  e2e_wait 15 "port 2401 free in B" not_listening B 2401 || return 1
  e2e_start cvs-pserver "${HOST_B[@]}" socat TCP-LISTEN:2401,bind=127.0.0.1,reuseaddr,fork \
    SYSTEM:"cvs -f --allow-root=$BENCH_REPO pserver; sleep 0.2"
  pserver_pid=$e2e_last_pid
  e2e_wait 15 "cvs pserver listening in B" listening B 2401
}
pserver_stop() {
  e2e_stop_group "$pserver_pid"
  e2e_forget "$pserver_pid"
  e2e_wait 15 "port 2401 free in B" not_listening B 2401
}

# checkout_row ROW TITLE [TSV] [LEVEL]: the timed checkout of the whole tree (cvs -zLEVEL, 0 by
# default) through whatever listens on 127.0.0.1:2401 in A, compared with the tree file by file;
# the row is listed in $DATA/TSV (checkout.tsv).
checkout_row() {
  local row=$1 wc="$e2e_dir/a/wc-$1" begin end ok=false error="" level=${4:-0}
  local cvs_env=(env HOME="$e2e_dir/a" CVS_PASSFILE="$e2e_dir/a/.cvspass")
  local root=":pserver:$BENCH_CVS_USER@127.0.0.1:$BENCH_REPO"
  mkdir -p "$e2e_dir/a"
  service_stop || e2e_die "$row: the service did not end"
  pserver_start || e2e_die "$row: the cvs pserver did not start in B"
  if ! (cd "$e2e_dir/a" && "${HOST_A[@]}" "${cvs_env[@]}" timeout 60 cvs -f \
    -d ":pserver:$BENCH_CVS_USER:$BENCH_CVS_PASS@127.0.0.1:$BENCH_REPO" login) \
    >"$DATA/$row-login.log" 2>&1; then
    error="cvs login failed: $(tail -n 1 "$DATA/$row-login.log")"
  else
    e2e_log "$row: cvs checkout of the tree"
    # cvs ends a checkout by sleeping until the clock's next second (so that a file changed
    # at once gets a newer time): up to a second that no carrier causes. strace notes it.
    begin=$(date +%s.%N)
    if (cd "$e2e_dir/a" && "${HOST_A[@]}" "${cvs_env[@]}" timeout 600 strace -f -qq --seccomp-bpf \
      -e trace=nanosleep,clock_nanosleep -T -o "$DATA/$row-sleeps.txt" \
      cvs -f "-z$level" -Q -d "$root" checkout -d "wc-$row" tree) >"$DATA/$row-checkout.log" 2>&1; then
      end=$(date +%s.%N)
      if diff -r --exclude=CVS "$BENCH_CONTENT/tree" "$wc" >"$DATA/$row-diff.log" 2>&1; then
        ok=true
      else
        error="the checkout differs from the tree: $(head -n 1 "$DATA/$row-diff.log")"
      fi
    else
      end=$(date +%s.%N)
      error="cvs checkout failed: $(tail -n 1 "$DATA/$row-checkout.log")"
    fi
  fi
  [ -z "$error" ] || e2e_fail "$row: $error"
  "$PY" -c 'import json, re, sys
a = sys.argv
wall = float(a[3]) - float(a[4]) if a[3] else None
slept = 0.0
try:
    with open(a[9]) as f:
        slept = sum(float(m) for m in re.findall(r"<([0-9.]+)>\s*$", f.read(), re.M))
except OSError:
    pass
print(json.dumps({"title": a[2], "seconds": wall - slept if wall is not None else None,
                  "wall": wall, "cvs_sleep": slept,
                  "identical": a[5] == "true", "error": a[6], "files": int(a[7]), "bytes": int(a[8])}))' \
    "$row" "$2" "${end:-}" "${begin:-0}" "$ok" "$error" "$(find "$wc" -type f ! -path '*/CVS/*' 2>/dev/null | wc -l)" \
    "$(find "$wc" -type f ! -path '*/CVS/*' -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}')" \
    "$DATA/$row-sleeps.txt" >"$DATA/$row-checkout.json"
  printf '%s\t%s\n' "$row" "$2" >>"$DATA/${3:-checkout.tsv}"
  rm -rf "$wc"
  pserver_stop || e2e_die "$row: the pserver did not end"
  service_start || e2e_die "$row: the service did not start again"
}

# ---------------------------------------------------------------- xmpp rows
# xmpp_possible: prints why the xmpp rows cannot run here, or nothing (status 0).
xmpp_possible() {
  local tool
  [ "$(id -u)" -eq 0 ] || { echo "the XMPP hosts need root"; return 1; }
  [ -x "$xmpp_messenger" ] || { echo "xmppmessenger was not built"; return 1; }
  for tool in prosody prosodyctl openssl nft; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps)"; return 1; }
  done
  id prosody >/dev/null 2>&1 || { echo "there is no user prosody"; return 1; }
  local probe="bench-probe-$$"
  ip netns add "$probe" 2>/dev/null || { echo "this machine allows no network namespaces"; return 1; }
  ip netns delete "$probe"
}

xmpp_title() {
  case $1 in
    ibb-raised) echo "XMPP, IBB, raised limits" ;;
    ibb-debian) echo "XMPP, IBB, Debian's limits" ;;
    proxy-debian) echo "XMPP, SOCKS5 via proxy65, Debian's limits" ;;
    direct) echo "XMPP, SOCKS5 direct, Debian's limits" ;;
  esac
}

# xmpp_transports: one word per bytestream the two messengers opened or took since they started:
# ibb, proxy, direct, or unnamed when the line names no transport.
xmpp_transports() {
  cat "${xm_err[alice]}" "${xm_err[bob]}" 2>/dev/null |
    grep -E 'bytestream (to|from) [^ ]+ for [^ ]+ is ' |
    awk '{ l = tolower($0)
           if (l ~ /over (ibb|in-band)/) print "ibb"
           else if (l ~ /over socks5 proxy|over proxy|via proxy/) print "proxy"
           else if (l ~ /over socks5 direct|over direct|direct/) print "direct"
           else print "unnamed" }'
}

# xmpp_used WANTED: the transport every stream used, when it is WANTED; else why not (status 1).
xmpp_used() {
  local seen
  seen=$(xmpp_transports | sort | uniq -c | awk '{printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1}')
  [ -n "$seen" ] || { echo "no bytestream line in the messengers' logs"; return 1; }
  if [ "$(xmpp_transports | sort -u)" = "$1" ]; then
    cat "${xm_err[alice]}" "${xm_err[bob]}" | grep -E 'bytestream (to|from) [^ ]+ for [^ ]+ is ' |
      sed -n 's/.* over //p' | sort -u | paste -sd ';' | sed 's/;/; /g'
    return 0
  fi
  # A messenger without BYTESTREAMS knows only IBB and names no transport.
  if [ "$1" = ibb ] && [ "$(xmpp_transports | sort -u)" = unnamed ] &&
    ! "$xmpp_messenger" --help 2>&1 | grep -q BYTESTREAMS; then
    echo "ibb (the only transport of this messenger)"
    return 0
  fi
  echo "the messengers' logs name: $seen"
  return 1
}

# xmpp_row NAME TRANSPORT: the messengers with BYTESTREAMS=TRANSPORT, both gateways at
# $xmpp_pace; a probe connection first, the figures only when the transport is the one named.
xmpp_row() {
  local name=$1 transport=$2 row="xmpp-$1" used a_keys=() b_keys=()
  a_keys=("BYTESTREAMS=$transport") b_keys=("BYTESTREAMS=$transport")
  case $transport in
    proxy) a_keys+=("PROXY=$XMPP_PROXY") b_keys+=("PROXY=$XMPP_PROXY") ;;
    direct) a_keys+=("DIRECTADDRESS=10.77.1.2") b_keys+=("DIRECTADDRESS=10.77.2.2") ;;
  esac
  e2e_log "$row: messengers with ${a_keys[*]}"
  if ! xm_pair "${a_keys[@]}" -- "${b_keys[@]}"; then
    row_add "$row" xmpp xmpp "$xmpp_pace" "$row_seconds" "$(xmpp_title "$name")" "" "" \
      "not available: the messengers did not sign in and see each other"
    xmpp_messengers_stop
    return 0
  fi
  procs[xm-alice]=${xm_pid[alice]}
  procs[xm-bob]=${xm_pid[bob]}
  procs[prosody]=${xl_srv_pid[c]}
  if ! gateways_start "$xmpp_pace" "$e2e_dir/desk-alice" "$e2e_dir/desk-bob" "xmpp $name"; then
    row_add "$row" xmpp xmpp "$xmpp_pace" "$row_seconds" "$(xmpp_title "$name")" "" "" \
      "not available: the gate did not open"
    gateways_stop
    xmpp_messengers_stop
    return 0
  fi
  latency "$row" probe "$pause" 1
  if used=$(xmpp_used "$transport"); then
    settle=(xmpp_drain "$row")
    measure_row "$row" "$row_seconds"
    settle=(true)
    used=$(xmpp_used "$transport") || used="not available: after the probe $used"
  else
    used="not available: $used"
  fi
  take "$row-final"
  local note=""
  case $used in "not available: "*) note=$used used="" ;; esac
  row_add "$row" xmpp xmpp "$xmpp_pace" "$row_seconds" "$(xmpp_title "$name")" \
    gw-alice,gw-bob,xm-alice,xm-bob,prosody "$used" "$note"
  gateways_stop
  xmpp_messengers_stop
}

# xmpp_drained: neither messenger holds a message of a stream (to send, in flight, unanswered
# or unread).
xmpp_drained() {
  local who text
  for who in alice bob; do
    text=$(xm_ctl "$who" status 2>/dev/null) || return 1
    grep -q '^state: online' <<<"$text" || return 1
    awk '/^stream: / && !/sending 0 in-flight 0 unanswered 0 unread 0/ {busy = 1} END {exit busy}' \
      <<<"$text" || return 1
  done
}

# xmpp_drain ROW: after a transfer, what is still on its way through a slow server must arrive
# before the next transfer, which the same stream carries; up to 180 s.
xmpp_drain() {
  local begin=$SECONDS
  if e2e_wait 180 "$1: the messengers' streams to drain" xmpp_drained; then
    [ $((SECONDS - begin)) -lt 2 ] || e2e_log "$1: the streams drained in $((SECONDS - begin)) s"
    printf '%s	%s
' "$1" "$((SECONDS - begin))" >>"$DATA/drain.tsv"
  else
    e2e_fail "$1: the streams still hold data after 180 s"
  fi
}

xmpp_messengers_stop() {
  xm_stop alice
  xm_stop bob
  unset 'procs[xm-alice]' 'procs[xm-bob]'
}

# Prosody with Debian's limits (and its proxy65 component, as always).
xmpp_server_debian() {
  xl_server_stop c || e2e_die "Prosody did not stop"
  xl_server_config c C c.example limits=debian
  xl_server_start c || e2e_die "Prosody did not start again with Debian's limits"
}

XMPP_PROXY=proxy.c.example
xmpp_rows() {
  xmpp_row ibb-raised ibb
  xmpp_server_debian
  xmpp_row ibb-debian ibb
  xmpp_row proxy-debian proxy
  xmpp_row direct direct
}
