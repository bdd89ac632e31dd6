# shellcheck shell=bash
# Shell library of the end-to-end tests: a run folder, two hosts in network namespaces, background
# programs with logs, bounded waits, and a cleanup that undoes all of it on any exit.
# Source it from bash; it sets no shell options of its own.

E2E_SKIP=77

# Debian keeps system tools (sysctl, tc, nft, vsftpd) in the sbin folders, which a normal
# user's PATH does not name.
case ":$PATH:" in *:/usr/sbin:*) ;; *) PATH=$PATH:/usr/sbin ;; esac
case ":$PATH:" in *:/sbin:*) ;; *) PATH=$PATH:/sbin ;; esac
export PATH
# The programs of a test speak English, whatever the caller's locale: the gateways' event logs
# and message boxes are English under any locale whose language is not Japanese.
export LC_ALL=C.UTF-8
unset LANGUAGE

e2e_run=""        # unique name of this run
e2e_prefix=${e2e_prefix:-pe2e}  # start of the run's name: its folder in /tmp, its namespaces
e2e_dir=""        # run folder, removed on exit unless E2E_KEEP=1
e2e_pids=()       # background programs, stopped on exit in reverse order
e2e_netns=()      # namespaces made by this run
e2e_logs=()       # logs printed when the run fails
e2e_failed=0
e2e_keep=${E2E_KEEP:-0}

e2e_log() { printf '[e2e %(%H:%M:%S)T] %s\n' -1 "$*"; }
e2e_fail() {
  e2e_failed=1
  e2e_log "FAIL: $*"
}
e2e_die() {
  e2e_fail "$*"
  exit 1
}
# A script may define e2e_on_skip REASON to note the skip somewhere of its own first.
e2e_skip() {
  e2e_log "SKIP: $*"
  if declare -F e2e_on_skip >/dev/null; then e2e_on_skip "$*"; fi
  exit "$E2E_SKIP"
}

# Makes the run folder and installs the cleanup trap.
e2e_init() {
  e2e_run="$e2e_prefix-$$-$RANDOM"
  e2e_dir=$(mktemp -d "/tmp/$e2e_run.XXXXXX") || e2e_die "cannot make a run folder"
  chmod 755 "$e2e_dir"
  trap e2e_cleanup EXIT
  trap 'e2e_log "interrupted"; exit 130' INT TERM
  e2e_log "run $e2e_run in $e2e_dir"
}

# Stops one program: SIGTERM, up to 10 s for it to end, then SIGKILL.
e2e_stop_pid() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    e2e_log "pid $pid did not end on SIGTERM; killing it"
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  return 0
}

# Stops a program started with e2e_start_group and whatever it forked.
e2e_stop_group() {
  local pid=$1
  kill -TERM -- "-$pid" 2>/dev/null
  e2e_stop_pid "$pid"
  kill -KILL -- "-$pid" 2>/dev/null
  return 0
}

e2e_print_logs() {
  local f
  for f in "${e2e_logs[@]}"; do
    [ -s "$f" ] || continue
    echo "----- ${f#"$e2e_dir"/} (last 80 lines, cut at 300 characters) -----"
    tail -n 80 "$f" | cut -c 1-300
  done
  echo "----- end of logs -----"
}

e2e_cleanup() {
  local rc=$? i ns pid
  trap - EXIT INT TERM
  [ "$rc" -ne 0 ] && [ "$rc" -ne "$E2E_SKIP" ] && e2e_failed=1
  if [ "$e2e_failed" -ne 0 ] && [ ${#e2e_logs[@]} -gt 0 ]; then e2e_print_logs; fi
  for ((i = ${#e2e_pids[@]} - 1; i >= 0; i--)); do
    e2e_stop_group "${e2e_pids[i]}"
  done
  for ns in "${e2e_netns[@]}"; do
    # Anything still running inside a namespace of this run was started by this run.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null || e2e_log "could not delete namespace $ns"
    # Files e2e_host_etc made for the namespace (its name is unique to this run).
    [ -d "/etc/netns/$ns" ] && rm -rf -- "/etc/netns/$ns"
  done
  if [ -n "$e2e_dir" ] && [ -d "$e2e_dir" ]; then
    if [ "$e2e_keep" = 1 ]; then
      e2e_log "kept $e2e_dir (E2E_KEEP=1)"
    else
      rm -rf -- "$e2e_dir"
    fi
  fi
  if [ "$e2e_failed" -ne 0 ] && [ "$rc" -eq 0 ]; then rc=1; fi
  exit "$rc"
}

# Three ways to make a host:
#   netns     as root: ip netns, loopback up.
#   userns    without root, once e2e_userns_enter has started the script again inside a user
#             namespace of its own (its uid mapped to itself, with capabilities there): each host
#             is a network namespace of that user namespace, held by a process and joined with
#             nsenter. The script can link hosts and change their settings as root could.
#   userns-per-host
#             without root in a script that did not call e2e_userns_enter: each host is a user
#             and a network namespace of its own; programs run in it, nothing can be changed
#             in it afterwards and hosts cannot be linked.
e2e_host_mode=""

# e2e_userns_enter "$@": without root, starts the script again (bash "$0" with the same
# arguments) inside a user, mount, network and (where allowed) pid namespace of its own, so that
# every program of the run ends with it. Call it first, before anything is made or started;
# returns at once as root, when already inside, or where the kernel refuses (e2e_choose_hosts
# then tells why).
e2e_userns_enter() {
  [ "$(id -u)" -eq 0 ] && return 0
  [ -z "${E2E_USERNS:-}" ] || return 0
  command -v unshare >/dev/null || return 0
  local base=(unshare --user --map-current-user --keep-caps --mount --net)
  local whole=("${base[@]}" --pid --fork --kill-child --mount-proc)
  if "${whole[@]}" true 2>/dev/null; then
    E2E_USERNS=$(id -u) exec "${whole[@]}" bash "$0" "$@"
  elif "${base[@]}" true 2>/dev/null; then
    E2E_USERNS=$(id -u) exec "${base[@]}" bash "$0" "$@"
  fi
  return 0
}

# Inside a user namespace (not the machine's own) with the capabilities to make hosts there.
e2e_in_own_userns() {
  local count eff
  read -r _ _ count </proc/self/uid_map || return 1
  [ "$count" != 4294967295 ] || return 1
  eff=$(awk '/^CapEff:/ {print $2}' /proc/self/status)
  [ $((16#${eff:-0} & (1 << 21))) -ne 0 ]  # CAP_SYS_ADMIN
}

# Picks the way this machine allows; skips the test with the reason when none works.
e2e_choose_hosts() {
  command -v ip >/dev/null || e2e_skip "ip (iproute2) is missing: run scripts/deps"
  if [ "$(id -u)" -eq 0 ]; then
    local probe="$e2e_run-probe"
    if ip netns add "$probe" 2>/dev/null; then
      ip netns delete "$probe"
      e2e_host_mode=netns
      return
    fi
  fi
  command -v nsenter >/dev/null || e2e_skip "nsenter (util-linux) is missing: run scripts/deps"
  if [ "${E2E_USERNS:-}" = "$(id -u)" ] && e2e_in_own_userns; then
    ip link set lo up 2>/dev/null
    if unshare --net true 2>/dev/null; then
      e2e_host_mode=userns
      return
    fi
  fi
  if unshare --user --map-current-user --net --keep-caps ip link set lo up 2>/dev/null; then
    e2e_host_mode=userns-per-host
    return
  fi
  e2e_skip "this machine allows neither ip netns (as root) nor unprivileged user namespaces" \
    "(unshare --user --net failed; see kernel.unprivileged_userns_clone, user.max_user_namespaces)"
}

# e2e_host_create LETTER: makes host LETTER (A, B, ...) with loopback up, sets the array
# e2e_host_LETTER to the command prefix that runs a program inside it, e2e_hostref_LETTER to
# what names its network namespace to ip (a name, or the pid of the process holding it) and, in
# netns mode, e2e_ns_LETTER to the namespace's name.
e2e_host_create() {
  local letter=$1 i
  # shellcheck disable=SC2178  # a name reference to an array
  local -n prefix="e2e_host_$letter"
  local -n ref="e2e_hostref_$letter"
  if [ "$e2e_host_mode" = netns ]; then
    local ns="$e2e_run-${letter,,}"
    ip netns add "$ns" 2>/dev/null || return 1
    e2e_netns+=("$ns")
    ip netns exec "$ns" ip link set lo up || return 1
    prefix=(ip netns exec "$ns")
    ref=$ns
    declare -g "e2e_ns_$letter=$ns"
    return 0
  fi
  # The holder ends by itself after an hour at the latest; cleanup ends it sooner.
  if [ "$e2e_host_mode" = userns ]; then
    setsid unshare --net sh -c 'ip link set lo up && exec sleep 3600' </dev/null >/dev/null 2>&1 &
  else
    setsid unshare --user --map-current-user --net --keep-caps \
      sh -c 'ip link set lo up && exec sleep 3600' </dev/null >/dev/null 2>&1 &
  fi
  local holder=$!
  e2e_pids+=("$holder")
  # shellcheck disable=SC2034  # read by e2e_host_link through a name reference
  ref=$holder
  if [ "$e2e_host_mode" = userns ]; then
    prefix=(nsenter --target "$holder" --net)
  else
    prefix=(nsenter --target "$holder" --user --net --preserve-credentials)
  fi
  for ((i = 0; i < 100; i++)); do
    "${prefix[@]}" ip link show lo 2>/dev/null | grep -q 'state UNKNOWN\|,UP' && return 0
    sleep 0.1
  done
  return 1
}

# e2e_host_link A NAME_A B NAME_B: a veth pair between hosts A and B, NAME_A inside A and NAME_B
# inside B (made inside the hosts, so the names clash with nothing outside). Both ends down.
e2e_host_link() {
  local -n peer="e2e_hostref_$3"
  e2e_host "$1" ip link add "$2" type veth peer name "$4" netns "$peer"
}

# e2e_host_etc LETTER FILE: standard input becomes /etc/FILE for the programs started in host
# LETTER from now on (ip netns exec mounts /etc/netns/<namespace>/FILE over it); netns mode only.
e2e_host_etc() {
  # shellcheck disable=SC2178  # a name reference to a string
  local -n ns="e2e_ns_$1"
  [ -n "${ns:-}" ] || return 1
  mkdir -p "/etc/netns/$ns" && cat >"/etc/netns/$ns/$2"
}

# e2e_host LETTER CMD...: runs CMD inside host LETTER.
e2e_host() {
  # shellcheck disable=SC2178  # a name reference to an array
  local -n prefix="e2e_host_$1"
  shift
  "${prefix[@]}" "$@"
}

# e2e_start NAME CMD...: starts CMD in the background in a process group of its own, stdout and
# stderr in $e2e_dir/NAME.out and NAME.err; sets e2e_last_pid.
e2e_start() {
  local name=$1
  shift
  local out="$e2e_dir/$name.out" err="$e2e_dir/$name.err"
  : >"$out"
  : >"$err"
  setsid "$@" >"$out" 2>"$err" </dev/null &
  e2e_last_pid=$!
  e2e_pids+=("$e2e_last_pid")
  e2e_logs+=("$out" "$err")
}

# e2e_start_gateway NAME CMD...: as e2e_start for pontra-headless, whose status lines and -X473
# trace share standard error: both go to NAME.out in one timeline, and NAME.err names the same
# file, so that readers of either see everything.
e2e_start_gateway() {
  local name=$1
  shift
  local out="$e2e_dir/$name.out" err="$e2e_dir/$name.err"
  : >"$out"
  ln -sfn "$name.out" "$err"
  setsid "$@" >"$out" 2>&1 </dev/null &
  e2e_last_pid=$!
  e2e_pids+=("$e2e_last_pid")
  e2e_logs+=("$out")
}

# e2e_forget PID: the program has been stopped by the caller.
e2e_forget() {
  local pid=$1 i
  for i in "${!e2e_pids[@]}"; do
    [ "${e2e_pids[i]}" = "$pid" ] && unset 'e2e_pids[i]'
  done
  e2e_pids=("${e2e_pids[@]}")
}

# e2e_wait SECONDS DESCRIPTION CMD...: polls CMD every 0.2 s until it succeeds or time is up.
e2e_wait() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  while ! "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      e2e_log "timed out after ${seconds}s waiting for: $what"
      return 1
    fi
    sleep 0.2
  done
  return 0
}

# e2e_messenger_config FILE: the messenger substitute's config for the two hosts: alice on
# $DESK_A and bob on $DESK_B, online, attaching at once, each the other's contact.
e2e_messenger_config() {
  cat >"$1" <<EOF
[skypesim]
latency = 0

[user alice]
desktop = $DESK_A
presence = ONLINE
attach = success
contacts = bob

[user bob]
desktop = $DESK_B
presence = ONLINE
attach = success
contacts = alice
EOF
}

# e2e_lines FILE: number of lines now (a mark for e2e_log_has).
e2e_lines() { wc -l <"$1"; }

# e2e_log_has FILE MARK TEXT: TEXT (fixed string) appears in FILE after line MARK.
# grep reads to the end (no -q): an early exit would kill tail and fail the pipe under pipefail.
e2e_log_has() { tail -n "+$(($2 + 1))" "$1" | grep -F -- "$3" >/dev/null; }

# e2e_listening LETTER PORT: something listens on PORT inside host LETTER.
e2e_listening() {
  e2e_host "$1" ss -Hltn "sport = :$2" 2>/dev/null | grep -q .
}
e2e_not_listening() { ! e2e_listening "$@"; }

# e2e_alive PID
e2e_alive() { kill -0 "$1" 2>/dev/null; }
