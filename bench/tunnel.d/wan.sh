# shellcheck shell=bash
# The wan row group of bench/tunnel: hosts A and B as two computers on an emulated internet path,
# the tunnel over xmppmessenger beside what a user would pick instead. Sourced after rows.sh;
# uses the same variables (DATA, HOST_A, HOST_B, CLIENT, procs, the programs and the options).
#
# Layout (xl_layout_one vde): A's only link is a vde link to C (two vde switches with a tap
# each and a wirefilter between them, which delays every frame); B is linked to C by veth; C
# routes between A and B and runs the one Prosody (raised limits, with its proxy65). The rate
# is a tbf qdisc on the egress of both taps. Everything between A and B, or A and C, crosses
# the emulated link once: ssh, the relay and SOCKS5 direct from A to B; proxy65 and in-band
# bytestreams from A to C.
# shellcheck disable=SC2153,SC2154  # the variables of bench/tunnel and the libraries

WAN_TOOL=("$PY" "$here/wan_tool.py")
WAN_SSH_PORT=2222
WAN_RELAY_PORT=2402
B_ADDR=10.77.2.2
A_ADDR=10.77.1.2

# wan_possible: prints why the wan rows cannot run here, or nothing (status 0).
wan_possible() {
  local why tool
  why=$(xmpp_possible) || { echo "$why"; return 1; }
  for tool in vde_switch wirefilter tc ssh ssh-keygen /usr/sbin/sshd; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (bench/tunnel installs it as root)"; return 1; }
  done
}

# wan_link RATE_MBIT RTT_MS: the emulated path: half the round trip each way (whole
# milliseconds, wirefilter's unit; an odd round trip puts the extra millisecond on A→C) and the
# rate on both taps, with a queue of one round trip at that rate (at least 20 ms).
wan_link() {
  local rate=$1 rtt=$2 there back bytes burst limit
  there=$(((rtt + 1) / 2)) back=$((rtt / 2))
  "${WAN_TOOL[@]}" delay --mgmt "$xl_wirefilter_mgmt" --lr "$there" --rl "$back" \
    >>"$DATA/wan-link.log" 2>&1 || return 1
  bytes=$((rate * 125000))
  burst=$((bytes / 250 > 32768 ? bytes / 250 : 32768))
  limit=$((bytes * (rtt > 20 ? rtt : 20) / 1000))
  xl_in A tc qdisc replace dev to-c root tbf rate "${rate}mbit" burst "$burst" limit "$limit" &&
    xl_in C tc qdisc replace dev to-a root tbf rate "${rate}mbit" burst "$burst" limit "$limit"
}

# ---------------------------------------------------------------- ssh -L
wan_sshd_start() {
  local dir="$e2e_dir/ssh"
  mkdir -p "$dir" && chmod 700 "$dir"
  ssh-keygen -q -t ed25519 -N "" -f "$dir/host_key" && ssh-keygen -q -t ed25519 -N "" -f "$dir/id" ||
    return 1
  cp "$dir/id.pub" "$dir/authorized_keys"
  cat >"$dir/sshd_config" <<EOF
# Made by bench/tunnel for this run only.
Port $WAN_SSH_PORT
ListenAddress $B_ADDR
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding local
X11Forwarding no
PidFile none
EOF
  # sshd's privilege separation needs this folder.
  install -d -m 755 /run/sshd
  xl_start sshd B /usr/sbin/sshd -D -e -f "$dir/sshd_config"
  procs[sshd]=$e2e_last_pid
  e2e_wait 15 "sshd listening in B" e2e_listening B "$WAN_SSH_PORT"
}

wan_ssh_start() {
  local dir="$e2e_dir/ssh"
  e2e_wait 15 "port 2401 free in A" not_listening A 2401 || return 1
  xl_start ssh-L A ssh -N -F /dev/null -i "$dir/id" -p "$WAN_SSH_PORT" \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile="$dir/known_hosts" -o BatchMode=yes \
    -o ExitOnForwardFailure=yes -L "127.0.0.1:2401:127.0.0.1:2401" "root@$B_ADDR"
  procs[ssh]=$e2e_last_pid
  e2e_wait 30 "ssh -L listening in A" listening A 2401
}
wan_ssh_stop() {
  e2e_stop_group "${procs[ssh]}"
  e2e_forget "${procs[ssh]}"
  unset 'procs[ssh]'
  e2e_wait 15 "port 2401 free in A" not_listening A 2401
}

# ---------------------------------------------------------------- the plain relay
wan_relay_start() {
  e2e_wait 15 "port 2401 free in A" not_listening A 2401 || return 1
  xl_start relay-b B socat "TCP-LISTEN:$WAN_RELAY_PORT,bind=$B_ADDR,reuseaddr,fork" \
    TCP:127.0.0.1:2401
  procs[relay-b]=$e2e_last_pid
  e2e_wait 15 "the relay listening in B" listening B "$WAN_RELAY_PORT" || return 1
  xl_start relay-a A socat TCP-LISTEN:2401,bind=127.0.0.1,reuseaddr,fork \
    "TCP:$B_ADDR:$WAN_RELAY_PORT"
  procs[relay-a]=$e2e_last_pid
  e2e_wait 15 "the relay listening in A" listening A 2401
}

# ---------------------------------------------------------------- the tunnel over XMPP
# wan_tunnel_start TRANSPORT: both messengers with BYTESTREAMS=TRANSPORT, both gateways with the
# default settings (no PACKETSPERTICK), alice's gate open, and a probe connection whose stream
# must have used TRANSPORT. Sets wan_used (what the messengers' logs name) or wan_note (why not).
wan_tunnel_start() {
  local transport=$1 a_keys=() b_keys=()
  wan_used="" wan_note=""
  a_keys=("BYTESTREAMS=$transport") b_keys=("BYTESTREAMS=$transport")
  case $transport in
    proxy) a_keys+=("PROXY=$XMPP_PROXY") b_keys+=("PROXY=$XMPP_PROXY") ;;
    direct) a_keys+=("DIRECTADDRESS=$A_ADDR") b_keys+=("DIRECTADDRESS=$B_ADDR") ;;
  esac
  if ! xm_pair "${a_keys[@]}" -- "${b_keys[@]}"; then
    wan_note="the messengers did not sign in and see each other"
    return 1
  fi
  procs[xm-alice]=${xm_pid[alice]}
  procs[xm-bob]=${xm_pid[bob]}
  if ! gateways_start default "$e2e_dir/desk-alice" "$e2e_dir/desk-bob" "xmpp $transport"; then
    wan_note="the gate did not open"
    return 1
  fi
  latency "wan-probe" "$transport" "$pause" 1
  if wan_used=$(xmpp_used "$transport"); then return 0; fi
  wan_note=$wan_used wan_used=""
  return 1
}
wan_tunnel_stop() {
  gateways_stop
  xmpp_messengers_stop
}

# ---------------------------------------------------------------- one path, one way of carrying
# wan_transfer ROW DIRECTION: $wan_bytes bytes one way, timed by the client in A.
wan_transfer() {
  local limit=$((wan_bytes / 50000 + 120))
  e2e_log "$1: $wan_bytes bytes $2"
  timeout "$limit" "${CLIENT[@]}" --deadline $((limit - 5)) transfer --direction "$2" \
    --bytes "$wan_bytes" --out "$DATA/$1-transfer-$2.jsonl" >/dev/null 2>>"$DATA/client.err" ||
    e2e_fail "$1: the $2 transfer did not complete"
}

# wan_measure ROW KIND: the figures of one way of carrying on the current path.
wan_measure() {
  local row=$1 kind=$2 z
  for z in up down; do
    wan_transfer "$row" "$z"
    [ "$kind" = xmpp ] && xmpp_drain "$row"
  done
  for z in 0 6; do
    checkout_row "$row-z$z" "$row" "wan-checkout.tsv" "$z"
    [ "$kind" = xmpp ] && xmpp_drain "$row"
  done
  echo_row "$row" "$row" "$wan_echo_count" "wan-echo.tsv"
}

# wan_carrier PATH_ID KIND [TRANSPORT]: starts one way of carrying (ssh, relay, xmpp), measures
# it and stops it; a row that cannot start is listed with its reason.
wan_carrier() {
  local path=$1 kind=$2 transport=${3:-} row note="" used=""
  row="wan-$path-${transport:-$kind}"
  case $kind in
    ssh) wan_ssh_start || note="ssh -L did not start" ;;
    relay) wan_relay_start || note="the relay did not start" ;;
    xmpp) wan_tunnel_start "$transport" || note=$wan_note ;;
  esac
  if [ -z "$note" ]; then
    wan_measure "$row" "$kind"
    if [ "$kind" = xmpp ]; then
      used=$(xmpp_used "$transport") || { note="after the row: $used" used=""; }
    fi
  elif [ "$kind" = xmpp ]; then
    e2e_log "$row: not available: $note"
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$row" "$path" "$kind" "${transport:-$kind}" \
    "${note:+not available: $note}${used}" >>"$DATA/wan-rows.tsv"
  case $kind in
    ssh) [ -n "${procs[ssh]:-}" ] && wan_ssh_stop ;;
    relay) [ -n "${procs[relay-a]:-}" ] && relay_stop ;;
    xmpp) wan_tunnel_stop ;;
  esac
  return 0
}

# wan_rows: every path, on each the five ways of carrying, in one run.
wan_rows() {
  local item rate rtt path rtt_seen
  wan_sshd_start || e2e_die "sshd did not start in B"
  for item in "${wan_paths[@]}"; do
    rate=${item%%:*} rtt=${item#*:} path="${rate}m-${rtt}ms"
    e2e_log "wan path $path: $rate Mbit/s, $rtt ms round trip"
    wan_link "$rate" "$rtt" || e2e_die "the emulated link did not take $rate Mbit/s, $rtt ms"
    sleep 1
    rtt_seen=$(xl_in A "${WAN_TOOL[@]}" rtt --to "$B_ADDR" --port "$WAN_SSH_PORT")
    printf '%s\t%s\t%s\t%s\n' "$path" "$rate" "$rtt" "$rtt_seen" >>"$DATA/wan-paths.tsv"
    wan_echo_count=$((wan_echo_ms / (rtt > 0 ? rtt : 1)))
    [ "$wan_echo_count" -ge 20 ] || wan_echo_count=20
    [ "$wan_echo_count" -le 1000 ] || wan_echo_count=1000
    wan_carrier "$path" ssh
    wan_carrier "$path" relay
    wan_carrier "$path" xmpp direct
    wan_carrier "$path" xmpp proxy
    wan_carrier "$path" xmpp ibb
  done
}
