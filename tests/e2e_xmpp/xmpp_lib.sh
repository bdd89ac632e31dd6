# shellcheck shell=bash
# Shell library of the XMPP end-to-end tests, on top of tests/e2e/lib.sh: hosts joined by veth
# links (or by a vde link whose delay wirefilter sets), a DNS server per host, a CA and server
# certificates made with openssl, Prosody servers and their accounts, link cuts with nftables,
# the messengers and the two gateways, and the steps the tests share (cvs, transfers, figures).
# Needs root (namespaces, links, nftables, Prosody as its own user); skips (77) otherwise.

xl_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# A name of their own: clean-ups of stale /tmp/pe2e-* folders on a shared machine must not
# take a run that lasts minutes.
e2e_prefix=pxmpp
# shellcheck source=../e2e/lib.sh
. "$xl_here/../e2e/lib.sh"

PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)
PEER=("$PY" "$xl_here/xmpp_peer.py")
TOOL=("$PY" "$xl_here/../e2e/tcp_tool.py")
STREAM=("$PY" "$xl_here/stream_tool.py")
CAPTURE=("$PY" "$xl_here/capture_tool.py")
LINK=("$PY" "$xl_here/link_tool.py")

# ---------------------------------------------------------------- results
xl_results=()
xl_figures=()
pass() {
  xl_results+=("PASS $1")
  e2e_log "PASS: $1"
}
check_fail() {
  xl_results+=("FAIL $1")
  e2e_fail "$1"
}
figure() {
  xl_figures+=("$1")
  e2e_log "figure: $1"
}

# xl_summary TITLE: prints the results and figures and ends the test with its status.
xl_summary() {
  echo
  echo "==== $1 ===="
  printf '  %s\n' "${xl_results[@]}"
  if [ ${#xl_figures[@]} -gt 0 ]; then
    echo "==== figures ===="
    printf '  %s\n' "${xl_figures[@]}"
  fi
  if [ "$e2e_failed" -eq 0 ]; then e2e_log "all checks passed"; else e2e_log "some checks failed"; fi
  exit "$e2e_failed"
}

json_field() {
  $PY -c 'import json,sys
try:
    v = json.loads(sys.argv[1])
except ValueError:
    v = {}
for k in sys.argv[2].split("."):
    v = v.get(k, "") if isinstance(v, dict) else ""
print(v)' "$1" "$2" 2>/dev/null
}

# xl_join WORDS...: the words separated by ", ".
xl_join() {
  local first=$1
  shift
  printf '%s' "$first" "${@/#/, }"
}

# xl_percent VALUE OF: VALUE as a whole percentage of OF.
xl_percent() { $PY -c 'import sys; print(int(float(sys.argv[1] or 0) * 100 // float(sys.argv[2])))' "$1" "$2"; }

# ---------------------------------------------------------------- checks before anything
xl_require() {
  [ "$(id -u)" -eq 0 ] || e2e_skip "the XMPP hosts need root (ip netns, veth, nftables, Prosody)"
  command -v ip >/dev/null || { echo "ip is missing: run scripts/deps" >&2; exit 1; }
  local probe="xl-probe-$$"
  ip netns add "$probe" 2>/dev/null || e2e_skip "this machine does not allow network namespaces"
  ip netns delete "$probe"
  local tool
  for tool in prosody prosodyctl openssl nft vde_switch wirefilter ss setsid setpriv timeout socat \
    cvs sha256sum; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/deps" >&2; exit 1; }
  done
  "$PY" -c 'import slixmpp' 2>/dev/null ||
    { echo "python3-slixmpp is missing: run scripts/deps" >&2; exit 1; }
  id prosody >/dev/null 2>&1 || { echo "no user prosody: reinstall prosody" >&2; exit 1; }
}

# ---------------------------------------------------------------- hosts and links
# xl_host NAME: a host (network namespace) named NAME (A, B, C, C1, ...).
xl_host() {
  [ "$e2e_host_mode" = netns ] || e2e_host_mode=netns
  e2e_host_create "$1" || e2e_skip "cannot make host $1"
}
xl_ns() {
  local -n xl_ns_ref="e2e_ns_$1"
  printf '%s' "$xl_ns_ref"
}
xl_in() { e2e_host "$@"; }
# xl_start NAME HOST CMD...: e2e_start inside HOST.
xl_start() {
  local name=$1
  local -n xl_start_prefix="e2e_host_$2"
  shift 2
  e2e_start "$name" "${xl_start_prefix[@]}" "$@"
}

# xl_veth H1 ADDR1 H2 ADDR2: a veth link, "to-h2" in H1 with ADDR1/24, "to-h1" in H2 with ADDR2/24.
xl_veth() {
  local h1=$1 a1=$2 h2=$3 a2=$4
  ip link add "to-${h2,,}" netns "$(xl_ns "$h1")" type veth peer name "to-${h1,,}" \
    netns "$(xl_ns "$h2")" || return 1
  xl_in "$h1" ip addr add "$a1/24" dev "to-${h2,,}" || return 1
  xl_in "$h2" ip addr add "$a2/24" dev "to-${h1,,}" || return 1
  xl_in "$h1" ip link set "to-${h2,,}" up && xl_in "$h2" ip link set "to-${h1,,}" up
}

# xl_vde_link H1 ADDR1 H2 ADDR2: the same as xl_veth through two vde switches (one per host,
# each with a tap interface of the same name) and a wirefilter between them, whose delay
# xl_delay sets while connections run. Management socket: $xl_wirefilter_mgmt.
xl_vde_link() {
  local h1=$1 a1=$2 h2=$3 a2=$4 dir="$e2e_dir/vde" h pidfile
  mkdir -p "$dir"
  for h in "$h1:${h2,,}" "$h2:${h1,,}"; do
    local host=${h%%:*} tap="to-${h##*:}"
    pidfile="$dir/switch-$host.pid"
    # A switch must run in its host's namespace to make the tap there; it daemonizes itself.
    xl_in "$host" vde_switch --daemon --pidfile "$pidfile" --sock "$dir/switch-$host" \
      --tap "$tap" >"$dir/switch-$host.log" 2>&1 || return 1
    e2e_wait 10 "vde switch in $host" test -s "$pidfile" || return 1
    e2e_pids+=("$(cat "$pidfile")")
  done
  xl_wirefilter_mgmt="$dir/wirefilter.mgmt"
  wirefilter --vde-plug "$dir/switch-$h1:$dir/switch-$h2" --mgmt "$xl_wirefilter_mgmt" \
    --daemon --pidfile "$dir/wirefilter.pid" >"$dir/wirefilter.log" 2>&1 || return 1
  e2e_wait 10 "wirefilter" test -s "$dir/wirefilter.pid" || return 1
  e2e_pids+=("$(cat "$dir/wirefilter.pid")")
  e2e_wait 10 "wirefilter management socket" test -S "$xl_wirefilter_mgmt" || return 1
  xl_in "$h1" ip addr add "$a1/24" dev "to-${h2,,}" || return 1
  xl_in "$h2" ip addr add "$a2/24" dev "to-${h1,,}" || return 1
  xl_in "$h1" ip link set "to-${h2,,}" up && xl_in "$h2" ip link set "to-${h1,,}" up
}

# xl_delay MS: each packet on the vde link waits MS milliseconds, in each direction.
xl_delay() {
  local answer
  answer=$("${LINK[@]}" delay --mgmt "$xl_wirefilter_mgmt" --ms "$1") && return 0
  e2e_log "wirefilter did not take the delay: $answer"
  return 1
}

# xl_rtt_ms HOST ADDR: round trip of a TCP connection attempt from HOST to ADDR (port 9, refused).
xl_rtt_ms() { xl_in "$1" "${LINK[@]}" rtt --to "$2"; }

# xl_cut HOST IFACE / xl_uncut HOST: every packet in or out of IFACE in HOST is dropped, as if
# the cable were pulled; neither end is told.
xl_cut() {
  xl_in "$1" nft -f - <<EOF
table inet pontra_cut {
  chain in { type filter hook input priority -10; policy accept; iifname "$2" drop; }
  chain out { type filter hook output priority -10; policy accept; oifname "$2" drop; }
}
EOF
}
xl_uncut() { xl_in "$1" nft delete table inet pontra_cut; }

# ---------------------------------------------------------------- names
# xl_dns_records holds the records every host's DNS server answers (dns_tool.py arguments).
xl_dns_records=()
# xl_dns_name NAME ADDR [C2S S2S]: an A record and the SRV records of an XMPP domain.
xl_dns_name() {
  xl_dns_records+=(--a "$1=$2")
  [ $# -gt 2 ] || return 0
  xl_dns_records+=(--srv "_xmpp-client._tcp.$1=$1:5222" --srv "_xmpps-client._tcp.$1=$1:5223"
    --srv "_xmpp-server._tcp.$1=$1:5269")
}

# xl_dns_start HOST: the host's resolver asks its own DNS server on 127.0.0.53.
xl_dns_start() {
  local host=$1 ready="$e2e_dir/dns-$1.ready"
  printf 'nameserver 127.0.0.53\noptions timeout:1 attempts:2\n' | e2e_host_etc "$host" resolv.conf ||
    return 1
  xl_start "dns-$host" "$host" "$PY" "$xl_here/dns_tool.py" "${xl_dns_records[@]}" --ready "$ready"
  e2e_wait 10 "DNS server in $host" test -s "$ready"
}

# ---------------------------------------------------------------- certificates
XL_PKI=""
# xl_ca: a CA for this run; $XL_PKI/ca.pem.
xl_ca() {
  XL_PKI="$e2e_dir/pki"
  mkdir -p "$XL_PKI"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$XL_PKI/ca.key" -out "$XL_PKI/ca.pem" -subj "/CN=Pontra test CA $e2e_run" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    >"$XL_PKI/openssl.log" 2>&1
}

# xl_cert NAME: $XL_PKI/NAME.crt and NAME.key for the server name NAME, signed by the CA.
xl_cert() {
  local name=$1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$name" \
    -keyout "$XL_PKI/$name.key" -out "$XL_PKI/$name.csr" >>"$XL_PKI/openssl.log" 2>&1 || return 1
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n' \
    "$name" >"$XL_PKI/$name.ext"
  openssl x509 -req -in "$XL_PKI/$name.csr" -CA "$XL_PKI/ca.pem" -CAkey "$XL_PKI/ca.key" \
    -CAcreateserial -days 2 -out "$XL_PKI/$name.crt" -extfile "$XL_PKI/$name.ext" \
    >>"$XL_PKI/openssl.log" 2>&1
}

# xl_other_ca NAME: a CA of its own with a certificate for NAME: right name, untrusted issuer.
xl_other_ca() {
  local dir="$XL_PKI/other"
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj "/CN=Another CA" \
    -addext "basicConstraints=critical,CA:TRUE" >>"$XL_PKI/openssl.log" 2>&1
}

# ---------------------------------------------------------------- Prosody
declare -A xl_srv_host=() xl_srv_pid=() xl_srv_runs=() xl_srv_c2s=()
# xl_server_config NAME HOST DOMAIN [limits=raised|debian] [hibernation=S] [c2s=PORT]
#   [certname=NAME] [s2s=yes|no] [proxy=yes|no]
# A Prosody for DOMAIN in HOST, files in $e2e_dir/srv-NAME: TLS required for clients and servers,
# servers authenticated by certificate, accounts hashed, Debian's module set. limits=raised
# (default) lifts the bandwidth limits; limits=debian keeps Debian's 10 kB/s for clients and
# 30 kB/s between servers. hibernation is how long a lost session stays resumable (Debian: 600 s).
# certname names the certificate the server shows (default: DOMAIN's own). proxy=yes (default)
# adds a SOCKS5 bytestream proxy (Debian's mod_proxy65) as the component proxy.DOMAIN on TCP
# port $XL_PROXY_PORT, announced by its name (the layouts give it an A record); it has no rate
# limit of its own, the limits above are for client and server connections only.
XL_PROXY_PORT=5000
xl_server_config() {
  local name=$1 host=$2 domain=$3
  shift 3
  local limits=raised hibernation=600 c2s=5222 certname=$domain s2s=yes proxy=yes opt
  for opt in "$@"; do
    case $opt in
      limits=*) limits=${opt#*=} ;;
      hibernation=*) hibernation=${opt#*=} ;;
      c2s=*) c2s=${opt#*=} ;;
      certname=*) certname=${opt#*=} ;;
      s2s=*) s2s=${opt#*=} ;;
      proxy=*) proxy=${opt#*=} ;;
      *) e2e_die "xl_server_config: unknown option $opt" ;;
    esac
  done
  local dir="$e2e_dir/srv-$name"
  mkdir -p "$dir/data" "$dir/certs" "$dir/log"
  cp "$XL_PKI/$certname.crt" "$dir/certs/$domain.crt"
  cp "$XL_PKI/$certname.key" "$dir/certs/$domain.key"
  local limits_text
  if [ "$limits" = debian ]; then
    limits_text='limits = { c2s = { rate = "10kb/s"; }; s2sin = { rate = "30kb/s"; }; }'
  else
    limits_text='limits = { c2s = { rate = "100mb/s"; burst = "2s"; }; s2sin = { rate = "100mb/s"; burst = "2s"; }; }'
  fi
  local s2s_ports="{ 5269 }"
  [ "$s2s" = yes ] || s2s_ports="{ }"
  local proxy_ports="{ }" proxy_text=""
  if [ "$proxy" = yes ]; then
    proxy_ports="{ $XL_PROXY_PORT }"
    proxy_text="Component \"proxy.$domain\" \"proxy65\"
  proxy65_address = \"proxy.$domain\""
  fi
  cat >"$dir/prosody.cfg.lua" <<EOF
-- Made by the test for this run only.
pidfile = "$dir/log/prosody.pid"
data_path = "$dir/data"
certificates = "$dir/certs"
log = { info = "$dir/log/prosody.log"; }
admins = { }
modules_enabled = {
  "disco"; "roster"; "saslauth"; "tls"; "dialback"; "carbons"; "pep"; "private"; "blocklist";
  "vcard4"; "vcard_legacy"; "limits"; "smacks"; "csi_simple"; "ping"; "time"; "uptime";
  "version"; "posix";
}
interfaces = { "*" }
c2s_ports = { $c2s }
c2s_direct_tls_ports = { $((c2s + 1)) }
s2s_ports = $s2s_ports
proxy65_ports = $proxy_ports
c2s_require_encryption = true
s2s_require_encryption = true
s2s_secure_auth = true
allow_unencrypted_plain_auth = false
authentication = "internal_hashed"
ssl = { cafile = "$XL_PKI/ca.pem"; }
$limits_text
smacks_hibernation_time = $hibernation
VirtualHost "$domain"
$proxy_text
EOF
  chown -R prosody:prosody "$dir"
  chmod 600 "$dir/certs/$domain.key"
  xl_srv_host[$name]=$host
  xl_srv_c2s[$name]=$c2s
}

xl_server_cfg() { printf '%s' "$e2e_dir/srv-$1/prosody.cfg.lua"; }
xl_as_prosody=(setpriv --reuid=prosody --regid=prosody --init-groups)

# xl_server_start NAME: starts it and waits until it listens.
xl_server_start() {
  local name=$1 host=${xl_srv_host[$1]} n
  n=$((${xl_srv_runs[$name]:-0} + 1))
  xl_srv_runs[$name]=$n
  xl_start "prosody-$name-$n" "$host" "${xl_as_prosody[@]}" prosody \
    --config "$(xl_server_cfg "$name")" -F
  xl_srv_pid[$name]=$e2e_last_pid
  e2e_logs+=("$e2e_dir/srv-$name/log/prosody.log")
  e2e_wait 20 "Prosody $name listening" e2e_listening "$host" "${xl_srv_c2s[$name]}"
}

# xl_server_stop NAME: SIGTERM, as a service manager stops it.
xl_server_stop() {
  local pid=${xl_srv_pid[$1]}
  e2e_stop_pid "$pid"
  e2e_forget "$pid"
  e2e_wait 15 "Prosody $1 gone" e2e_not_listening "${xl_srv_host[$1]}" "${xl_srv_c2s[$1]}"
}

# xl_account SERVER USER@DOMAIN: a random password in $e2e_dir/secrets/USER@DOMAIN (0600), the
# account made with prosodyctl (the password goes through standard input, never a command line).
xl_account() {
  local server=$1 jid=$2 file="$e2e_dir/secrets/$2" password
  install -d -m 700 "$e2e_dir/secrets"
  password=$("$PY" -c 'import secrets; print(secrets.token_urlsafe(18))')
  (umask 077 && printf '%s\n' "$password" >"$file")
  printf '%s\n%s\n' "$password" "$password" |
    "${xl_as_prosody[@]}" prosodyctl --config "$(xl_server_cfg "$server")" adduser "$jid" \
      >"$e2e_dir/prosodyctl.log" 2>&1 || { cat "$e2e_dir/prosodyctl.log"; return 1; }
  [ -f "$e2e_dir/srv-$server/data/$(xl_prosody_host_dir "${jid#*@}")/accounts/${jid%@*}.dat" ] ||
    { cat "$e2e_dir/prosodyctl.log"; return 1; }
}
# Prosody's folder name for a host: "." and other specials as %2e and so on.
xl_prosody_host_dir() { "$PY" -c 'import sys,re; print(re.sub(r"[^A-Za-z0-9_]", lambda m: "%%%02x" % ord(m.group()), sys.argv[1]))' "$1"; }
xl_secret() { printf '%s' "$e2e_dir/secrets/$1"; }

# ---------------------------------------------------------------- layouts
# Every layout sets ALICE and BOB (bare JIDs), SRV_A and SRV_B (the servers they use), the hosts
# A, B and the server hosts, DNS in every host, the CA and the servers' certificates, the
# servers started, and the accounts of alice, bob and eve (a stranger on alice's server).
# xl_layout_one [vde] [SERVER OPTIONS...]: one server in C for both users. With "vde" the link
# between A and C is the vde link (delay by xl_delay).
xl_layout_one() {
  local link=veth
  if [ "${1:-}" = vde ]; then link=vde; shift; fi
  xl_host A && xl_host B && xl_host C
  if [ "$link" = vde ]; then
    xl_vde_link A 10.77.1.2 C 10.77.1.1 || e2e_die "cannot make the vde link between A and C"
  else
    xl_veth A 10.77.1.2 C 10.77.1.1 || e2e_die "cannot make the link between A and C"
  fi
  xl_veth B 10.77.2.2 C 10.77.2.1 || e2e_die "cannot make the link between B and C"
  xl_in C ip addr add 10.77.0.1/32 dev lo
  xl_in A ip route add default via 10.77.1.1
  xl_in B ip route add default via 10.77.2.1
  # A and B reach each other through C, as two hosts on the internet would (a direct
  # SOCKS5 bytestream needs it; xl_cut or nftables in C can take it away).
  xl_in C sysctl -q -w net.ipv4.ip_forward=1
  DOMAIN_A=c.example DOMAIN_B=c.example
  xl_dns_name c.example 10.77.0.1 xmpp
  xl_dns_name proxy.c.example 10.77.0.1
  xl_ca || e2e_die "openssl cannot make the CA"
  xl_cert c.example && xl_cert wrong.example || e2e_die "openssl cannot make the certificates"
  xl_server_config c C c.example "$@"
  SRV_A=c SRV_B=c
  SERVERS=(c)
  xl_layout_finish
}

# xl_layout_federated [SERVER OPTIONS...]: alice on a.example in C1, bob on b.example in C2; the
# two servers talk server to server over TLS, each checking the other's certificate.
xl_layout_federated() {
  xl_host A && xl_host B && xl_host C1 && xl_host C2
  xl_veth A 10.77.1.2 C1 10.77.1.1 || e2e_die "cannot make the link between A and C1"
  xl_veth B 10.77.2.2 C2 10.77.2.1 || e2e_die "cannot make the link between B and C2"
  xl_veth C1 10.77.3.1 C2 10.77.3.2 || e2e_die "cannot make the link between C1 and C2"
  xl_in C1 ip addr add 10.77.0.1/32 dev lo
  xl_in C2 ip addr add 10.77.0.2/32 dev lo
  xl_in C1 ip route add 10.77.0.2/32 via 10.77.3.2
  xl_in C2 ip route add 10.77.0.1/32 via 10.77.3.1
  # Each user's host reaches the other's server and host (the proxy of a server and a direct
  # SOCKS5 bytestream need it), routed by the servers' hosts.
  xl_in C1 ip route add 10.77.2.0/24 via 10.77.3.2
  xl_in C2 ip route add 10.77.1.0/24 via 10.77.3.1
  xl_in C1 sysctl -q -w net.ipv4.ip_forward=1
  xl_in C2 sysctl -q -w net.ipv4.ip_forward=1
  xl_in A ip route add default via 10.77.1.1
  xl_in B ip route add default via 10.77.2.1
  DOMAIN_A=a.example DOMAIN_B=b.example
  xl_dns_name a.example 10.77.0.1 xmpp
  xl_dns_name b.example 10.77.0.2 xmpp
  xl_dns_name proxy.a.example 10.77.0.1
  xl_dns_name proxy.b.example 10.77.0.2
  xl_ca || e2e_die "openssl cannot make the CA"
  xl_cert a.example && xl_cert b.example && xl_cert wrong.example ||
    e2e_die "openssl cannot make the certificates"
  xl_server_config c1 C1 a.example "$@"
  xl_server_config c2 C2 b.example "$@"
  SRV_A=c1 SRV_B=c2
  SERVERS=(c1 c2)
  xl_layout_finish
}

xl_layout_finish() {
  ALICE="alice@$DOMAIN_A" BOB="bob@$DOMAIN_B" EVE="eve@$DOMAIN_A"
  local host server
  for host in $(printf '%s\n' "${!e2e_ns_@}" | sed 's/^e2e_ns_//'); do
    xl_dns_start "$host" || e2e_die "the DNS server in $host did not start"
  done
  for server in "${SERVERS[@]}"; do
    xl_server_start "$server" || e2e_die "Prosody $server did not start"
  done
  xl_account "$SRV_A" "$ALICE" && xl_account "$SRV_B" "$BOB" && xl_account "$SRV_A" "$EVE" ||
    e2e_die "prosodyctl cannot make the accounts"
  e2e_log "layout: ${SERVERS[*]} for $ALICE (host A) and $BOB (host B)"
}

# xl_peer HOST JID ARGS...: xmpp_peer.py as JID in HOST, with the run's CA.
xl_peer() {
  local host=$1 jid=$2
  shift 2
  xl_in "$host" "${PEER[@]}" --jid "$jid" --password-file "$(xl_secret "$jid")" \
    --ca "$XL_PKI/ca.pem" "$@" 2>>"$e2e_dir/peer.err"
}

# ---------------------------------------------------------------- the messengers
XM=""  # the xmppmessenger program, set by the test
declare -A xm_cfg=() xm_pid=() xm_runs=() xm_host=() xm_err=()
SIGNED_IN="signed in as"

# xm_config WHO HOST JID [KEY=VALUE...]: the messenger's settings for WHO (alice, bob, ...) in
# $e2e_dir/xm-WHO.ini, desktop $e2e_dir/desk-WHO; later KEY=VALUE pairs replace the defaults.
xm_config() {
  local who=$1 host=$2 jid=$3
  shift 3
  local -A keys=(
    [JID]=$jid [PASSWORDFILE]=$(xl_secret "$jid") [CAFILE]="$XL_PKI/ca.pem" [RESOURCE]=pontra
    [DESKTOP]="$e2e_dir/desk-$who" [CONTROL]="$e2e_dir/xm-$who.ctl"
  )
  local kv order=(JID PASSWORDFILE SERVER PORT TLS CAFILE RESOURCE SUBSCRIBE ACCEPT DESKTOP CONTROL
    PINGSECONDS RESUMESECONDS)
  for kv in "$@"; do keys[${kv%%=*}]=${kv#*=}; done
  local file="$e2e_dir/xm-$who.ini" key
  {
    echo "[XMPP]"
    for key in "${order[@]}"; do
      [ -n "${keys[$key]+set}" ] && printf '%s=%s\n' "$key" "${keys[$key]}"
      unset 'keys[$key]'
    done
    for key in "${!keys[@]}"; do printf '%s=%s\n' "$key" "${keys[$key]}"; done
  } >"$file"
  chmod 600 "$file"
  install -d -m 700 "$e2e_dir/desk-$who"
  xm_cfg[$who]=$file
  xm_host[$who]=$host
}

# xm_start WHO: runs the messenger of WHO in its host; xm_err[WHO] is its log (standard error).
xm_start() {
  local who=$1 n
  n=$((${xm_runs[$who]:-0} + 1))
  xm_runs[$who]=$n
  xl_start "xm-$who-$n" "${xm_host[$who]}" "$XM" --config "${xm_cfg[$who]}"
  xm_pid[$who]=$e2e_last_pid
  xm_err[$who]="$e2e_dir/xm-$who-$n.err"
}

# xm_ctl WHO VERB...: the messenger's control verbs (status, contacts, presence WORD, quit).
xm_ctl() {
  local who=$1
  shift
  xl_in "${xm_host[$who]}" timeout 10 "$XM" ctl --config "${xm_cfg[$who]}" "$@"
}

# xm_field WHO FIELD: one field of "status" (state, jid, streams, resumed, signins).
xm_field() { xm_ctl "$1" status 2>/dev/null | sed -n "s/^$2: *//p" | head -n 1; }
xm_online() { [ "$(xm_field "$1" state)" = online ]; }
# xm_has_contact WHO JID: JID is in WHO's roster with subscription both ("JID both STATUS").
xm_has_contact() { xm_ctl "$1" contacts 2>/dev/null | grep -q "^${2//./\\.} both "; }

# xm_stop WHO: the quit verb, then SIGTERM if it is still there.
xm_stop() {
  local who=$1 pid=${xm_pid[$1]}
  xm_ctl "$who" quit >/dev/null 2>&1
  e2e_wait 10 "messenger $who to end" bash -c "! kill -0 $pid 2>/dev/null" || true
  e2e_stop_pid "$pid"
  e2e_forget "$pid"
}

# xm_pair [ALICE KEYS...] -- [BOB KEYS...]: alice's messenger in A and bob's in B, each
# subscribing to and accepting the other, both online with the other as a contact.
xm_pair() {
  local a_keys=() b_keys=() side=a arg
  for arg in "$@"; do
    if [ "$arg" = -- ]; then side=b; continue; fi
    if [ $side = a ]; then a_keys+=("$arg"); else b_keys+=("$arg"); fi
  done
  xm_config alice A "$ALICE" "SUBSCRIBE=$BOB" "ACCEPT=$BOB" "${a_keys[@]}"
  xm_config bob B "$BOB" "SUBSCRIBE=$ALICE" "ACCEPT=$ALICE" "${b_keys[@]}"
  xm_start alice
  xm_start bob
  local who
  for who in alice bob; do
    e2e_wait 30 "$who's messenger online" xm_online "$who" || return 1
    grep -qF "$SIGNED_IN $(xm_field "$who" jid)" "${xm_err[$who]}" ||
      e2e_log "note: no \"$SIGNED_IN $(xm_field "$who" jid)\" in $who's log"
  done
  e2e_wait 30 "bob in alice's contacts" xm_has_contact alice "$BOB" &&
    e2e_wait 30 "alice in bob's contacts" xm_has_contact bob "$ALICE"
}

# xl_cpu_ms PID: CPU time (user + system) of the process so far, in milliseconds.
xl_cpu_ms() {
  local stat ticks
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  ticks=$(getconf CLK_TCK)
  # Fields after the command name (which may hold spaces) start at state; utime and stime are
  # fields 14 and 15 of the whole line.
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); print int(($12 + $13) * 1000 / t) }' <<<"$stat"
}

# ---------------------------------------------------------------- the gateways
GATEWAY="" KIND=headless PONTRACTL="" SCREEN=offscreen SHOTS=""
ATTACHED="notify from SkypeCom status chenge 1"
DETACHED="notify from SkypeCom status chenge 0"
NOT_AVAILABLE="notify from SkypeCom status chenge 4"
AVAILABLE_AGAIN="notify from SkypeCom status chenge 32769"
declare -A gw_pid=() gw_out=() gw_err=() gw_runs=() gw_display=()

# gw_start WHO MODE: the gateway of WHO in WHO's host (alice: A, bob: B), MODE client or
# server, on WHO's desktop, its settings in $e2e_dir/gw-WHO; gw_out[WHO] holds its trace (and,
# for pontra-headless, its status lines in the same timeline).
gw_start() {
  local who=$1 mode=1 host=${xm_host[$1]} n
  [ "$2" = server ] && mode=0
  local folder="$e2e_dir/gw-$who" desk="$e2e_dir/desk-$who"
  mkdir -p "$folder"
  printf '[SYSTEM]\nAPPMODE=%s\nSOUNDMODE=0\nEVENTLOG=1\n[CLIENT]\nAUTOCONNECT=0\nAUTOCONNECTUSER=\n' \
    "$mode" >"$folder/PontraForCVS.ini"
  n=$((${gw_runs[$who]:-0} + 1))
  gw_runs[$who]=$n
  local name="gw-$who-$n"
  local -n gw_prefix="e2e_host_$host"
  if [ "$KIND" = headless ]; then
    local select=()
    [ "$mode" = 1 ] && select=(--select "$BOB")
    e2e_start_gateway "$name" "${gw_prefix[@]}" env QB_DESKTOP="$desk" "$GATEWAY" -X473 \
      --config "$folder" --desktop "$desk" "${select[@]}"
  else
    local screen_env=(QT_QPA_PLATFORM=offscreen)
    case $SCREEN in
      xvfb)
        gw_xvfb "screen-$who" "$host" || e2e_die "no virtual screen for $who"
        gw_display[$who]=$xdisplay
        screen_env=(QT_QPA_PLATFORM=xcb DISPLAY=":$xdisplay")
        ;;
      display) screen_env=(QT_QPA_PLATFORM=xcb DISPLAY="$DISPLAY") ;;
    esac
    e2e_start "$name" "${gw_prefix[@]}" env QB_DESKTOP="$desk" PONTRA_MESSAGEBOX=stderr \
      XDG_RUNTIME_DIR="$folder" "${screen_env[@]}" "$GATEWAY" --config "$folder" -X473
  fi
  gw_pid[$who]=$e2e_last_pid
  gw_out[$who]="$e2e_dir/$name.out"
  gw_err[$who]="$e2e_dir/$name.err"
}

# gw_xvfb NAME HOST: a virtual X screen inside HOST; sets xdisplay to its number.
gw_xvfb() {
  local file="$e2e_dir/$1.display"
  local -n xvfb_prefix="e2e_host_$2"
  : >"$file"
  setsid "${xvfb_prefix[@]}" Xvfb -displayfd 3 -screen 0 640x240x24 -nolisten tcp \
    3>"$file" >"$e2e_dir/$1.out" 2>"$e2e_dir/$1.err" </dev/null &
  e2e_pids+=("$!")
  e2e_logs+=("$e2e_dir/$1.err")
  e2e_wait 20 "virtual screen $1" test -s "$file" || return 1
  xdisplay=$(head -n 1 "$file")
}

# gw_screenshot WHO FILE: the window of WHO's gateway as $SHOTS/FILE.png (xvfb only).
gw_screenshot() {
  [ -n "$SHOTS" ] || return 0
  mkdir -p "$SHOTS"
  local dump="$e2e_dir/$2.xwd"
  if xl_in "${xm_host[$1]}" env DISPLAY=":${gw_display[$1]}" timeout 10 xwd -root -silent \
    >"$dump" && "$PY" "$xl_here/../e2e/xwd2png.py" "$dump" "$SHOTS/$2.png" --crop; then
    e2e_log "screenshot: $SHOTS/$2.png"
  else
    check_fail "screenshot of $1's window"
  fi
}

# gw_attached WHO MARK SECONDS: WHO's gateway reports the attach after line MARK of its trace.
gw_attached() { e2e_wait "$3" "$1's gateway attached" e2e_log_has "${gw_out[$1]}" "$2" "$ATTACHED"; }
gw_detached() { e2e_wait "$3" "$1's gateway detached" e2e_log_has "${gw_out[$1]}" "$2" "$DETACHED"; }

# gw_open [SECONDS]: opens alice's gate as another program would and waits until her side
# listens on 127.0.0.1:2401; asks again while the contact is not yet connectable (pontractl's
# --wait, which asks as soon as the gateway would carry it out).
gw_open() {
  local seconds=${1:-60}
  timeout $((seconds + 5)) "$PONTRACTL" open --desktop "$e2e_dir/desk-alice" --wait "$seconds" \
    >/dev/null 2>&1
  e2e_wait 3 "alice's gate open" e2e_listening A 2401
}
gw_closed() { e2e_wait "${1:-30}" "alice's gate closed" e2e_not_listening A 2401; }

# gw_connectable SECONDS: alice's headless gateway reports bob connectable (the pontra program
# shows it only on screen).
gw_connectable() {
  e2e_wait "$1" "bob connectable for alice" e2e_log_has "${gw_err[alice]}" 0 \
    "selected $BOB connectable"
}

# gw_stop_all: both gateways end cleanly when asked (status 0).
gw_stop_all() {
  local who pid rc
  for who in alice bob; do
    pid=${gw_pid[$who]:-}
    [ -n "$pid" ] || continue
    if [ "$KIND" = headless ]; then
      kill -TERM "$pid" 2>/dev/null
    else
      timeout 5 "$PONTRACTL" quit --desktop "$e2e_dir/desk-$who" >/dev/null 2>&1
    fi
    if e2e_wait 20 "$who's gateway to end" bash -c "! kill -0 $pid 2>/dev/null"; then
      wait "$pid"
      rc=$?
      [ "$rc" -eq 0 ] || check_fail "$who's gateway ended with status $rc when asked to stop"
    else
      check_fail "$who's gateway did not end when asked to stop"
    fi
    e2e_forget "$pid"
  done
}

# gw_no_queue_refusal: neither gateway refused a packet with a full queue.
gw_no_queue_refusal() {
  if grep -qF "ENQUE ENTRY_OVER" "${gw_out[alice]}" "${gw_out[bob]}"; then
    check_fail "a gateway refused a packet with a full queue (ENQUE ENTRY_OVER in its trace)"
  else
    pass "no queue-full refusal (ENQUE ENTRY_OVER) in either gateway's trace"
  fi
}

# ---------------------------------------------------------------- services in B
# xl_service NAME PROGRAM ARGS...: a service in B on 127.0.0.1:2401 (port free first).
xl_service() {
  local name=$1
  shift
  e2e_wait 15 "port 2401 free in B" e2e_not_listening B 2401 || return 1
  xl_start "$name" B "$@"
  service_pid=$e2e_last_pid
  service_out="$e2e_dir/$name.out"
  e2e_wait 15 "$name listening in B" e2e_listening B 2401
}
xl_service_stop() {
  [ -n "${service_pid:-}" ] || return 0
  e2e_stop_group "$service_pid"
  e2e_forget "$service_pid"
  service_pid=""
  e2e_wait 15 "port 2401 free in B" e2e_not_listening B 2401
}

# ---------------------------------------------------------------- cvs
CVS_USER=e2e
REPO="" CONTENT="" CVS_PASS=""
as_cvs_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)

# xl_make_repository: a repository in B's file system with a module "mod" of more than a
# thousand files: text in many folders, binary files (-kb) and Japanese file and folder names.
xl_make_repository() {
  REPO="$e2e_dir/repo" CONTENT="$e2e_dir/content"
  CVS_PASS=$("$PY" -c 'import secrets; print(secrets.token_hex(12))')
  mkdir -p "$CONTENT/mod"
  cvs -Q -d "$REPO" init || return 1
  local hash
  hash=$("$PY" -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_SHA512)))' "$CVS_PASS") || return 1
  # The pserver runs each session as that system user: the repository must be writable by it.
  printf '%s:%s:nobody\n' "$CVS_USER" "$hash" >"$REPO/CVSROOT/passwd"
  "$PY" - "$CONTENT/mod" <<'PYEOF' || return 1
import os, random, sys
top = sys.argv[1]
rng = random.Random(1401)
words = ["gate", "stream", "packet", "tunnel", "ゲート", "転送", "接続", "repository", "revision",
         "日本語", "テキスト", "branch", "tag", "merge", "diff"]
def text(lines):
    return "".join(" ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + "\n"
                   for _ in range(lines))
def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode("utf-8"))
write(os.path.join(top, "readme.txt"), "The tunnel test module.\nSecond line.\n")
write(os.path.join(top, "docs", "empty.txt"), "")
for d in range(25):
    for f in range(40):
        write(os.path.join(top, "src", "part%02d" % d, "file%04d.txt" % (d * 40 + f)),
              text(rng.randint(1, 40)))
for f in range(30):
    write(os.path.join(top, "日本語", "資料-%02d.txt" % f), text(rng.randint(5, 30)))
    write(os.path.join(top, "日本語", "画像-%02d.bin" % f), rng.randbytes(rng.randint(100, 20000)))
for f in range(40):
    # Every byte value, NUL and CR LF included, in files of all sizes.
    write(os.path.join(top, "bin", "blob%02d.bin" % f),
          bytes(range(256)) + b"\r\n\0\x1a" + rng.randbytes(rng.randint(0, 60000)))
write(os.path.join(top, "bin", "large.bin"), rng.randbytes(1048576))
PYEOF
  (cd "$CONTENT/mod" && cvs -Q -d "$REPO" import -W "*.bin -k 'b'" -m "initial import" mod e2e start) ||
    return 1
  chown -R nobody:nogroup "$REPO"
}

xl_cvs_start() {
  xl_service cvs-pserver socat TCP-LISTEN:2401,bind=127.0.0.1,reuseaddr,fork \
    EXEC:"cvs -f --allow-root=$REPO pserver"
}

cvs_env=()
CVS_Z=-z0
# cvs_a ARGS...: cvs in host A, in the folder $e2e_dir/a, against alice's end of the tunnel
# (compression $CVS_Z).
cvs_a() {
  mkdir -p "$e2e_dir/a"
  cvs_env=(env HOME="$e2e_dir/a" CVS_PASSFILE="$e2e_dir/a/.cvspass")
  (cd "$e2e_dir/a" && xl_in A "${cvs_env[@]}" timeout 300 cvs -f "$CVS_Z" \
    -d ":pserver:$CVS_USER@127.0.0.1:$REPO" "$@")
}

step_cvs_login() {
  mkdir -p "$e2e_dir/a"
  if (cd "$e2e_dir/a" && xl_in A env HOME="$e2e_dir/a" CVS_PASSFILE="$e2e_dir/a/.cvspass" \
    timeout 60 cvs -f -d ":pserver:$CVS_USER:$CVS_PASS@127.0.0.1:$REPO" login) \
    >"$e2e_dir/cvs-login.log" 2>&1; then
    pass "cvs login through the tunnel"
  else
    cat "$e2e_dir/cvs-login.log"
    check_fail "cvs login through the tunnel"
  fi
}

# step_cvs_checkout [FOLDER]: a checkout into $e2e_dir/a/FOLDER (default wc), compared with the
# repository's content file by file.
step_cvs_checkout() {
  local wc=${1:-wc}
  rm -rf "${e2e_dir:?}/a/$wc"
  local begin files bytes took
  begin=$(date +%s.%N)
  if ! cvs_a -Q checkout -d "$wc" mod >"$e2e_dir/cvs-checkout.log" 2>&1; then
    tail -n 20 "$e2e_dir/cvs-checkout.log"
    check_fail "cvs checkout through the tunnel"
    return 1
  fi
  took=$("$PY" -c "import sys; print(round($(date +%s.%N) - $begin, 1))")
  files=$(find "$CONTENT/mod" -type f | wc -l)
  if diff -r --exclude=CVS "$CONTENT/mod" "$e2e_dir/a/$wc" >"$e2e_dir/diff.log" 2>&1; then
    bytes=$(du -sb --exclude=CVS "$e2e_dir/a/$wc" | cut -f1)
    pass "cvs $CVS_Z checkout in A of $files files (binary, Japanese names) is byte for byte ($bytes bytes)"
    figure "cvs $CVS_Z checkout of $files files, $bytes bytes: $took s"
  else
    head -n 20 "$e2e_dir/diff.log"
    check_fail "the checked-out files differ from the repository's content"
    return 1
  fi
}

step_cvs_commit() {
  local token line landed
  token=$("$PY" -c 'import secrets; print(secrets.token_hex(6))')
  line="changed in host A, $token"
  printf '%s\n' "$line" >>"$e2e_dir/a/wc/日本語/資料-03.txt"
  if ! (cd "$e2e_dir/a/wc" && xl_in A "${cvs_env[@]}" timeout 120 cvs -f -z0 -Q commit \
    -m "e2e commit $token" "日本語/資料-03.txt") >"$e2e_dir/cvs-commit.log" 2>&1; then
    cat "$e2e_dir/cvs-commit.log"
    check_fail "cvs commit through the tunnel"
    return 1
  fi
  # Read the repository in B directly, as the user the pserver runs as.
  landed=$(cd "$e2e_dir" && "${as_cvs_user[@]}" env HOME="$e2e_dir" cvs -f -Q -d "$REPO" \
    checkout -p "mod/日本語/資料-03.txt" 2>"$e2e_dir/cvs-verify.log")
  if [ "$landed" = "$(cat "$e2e_dir/a/wc/日本語/資料-03.txt")" ] &&
    grep -qF "e2e commit $token" "$REPO/mod/日本語/資料-03.txt,v"; then
    pass "cvs commit from A lands in the repository in B"
    # Later checkouts must bring the change.
    printf '%s\n' "$line" >>"$CONTENT/mod/日本語/資料-03.txt"
  else
    cat "$e2e_dir/cvs-verify.log"
    check_fail "the commit is not in the repository in B"
    return 1
  fi
}

# ---------------------------------------------------------------- transfers and figures
CEILING=512000  # bytes per second: one packet of 10240 bytes every 20 ms

# step_first_byte: from the gate's "open" to the first byte of a connection made at once, and
# the connection's own time to its first byte; the gate must be closed, bob connectable.
step_first_byte() {
  xl_service greet "${STREAM[@]}" --timeout 60 serve-greet --count 1 ||
    { check_fail "the greeting service did not start"; return 1; }
  local r since probe listening first
  # The probe already polls the port when the gate is opened.
  xl_start first-byte A "${STREAM[@]}" --timeout 60 first-byte
  probe=$e2e_last_pid
  sleep 0.5
  since=$(date +%s.%N)
  timeout 5 "$PONTRACTL" open --desktop "$e2e_dir/desk-alice" >/dev/null 2>&1
  e2e_wait 70 "the first byte" bash -c "! kill -0 $probe 2>/dev/null"
  e2e_forget "$probe"
  r=$(tail -n 1 "$e2e_dir/first-byte.out")
  echo "  $r"
  listening=$("$PY" -c 'import sys; print(round(float(sys.argv[1]) - float(sys.argv[2]), 3))' \
    "$(json_field "$r" listening_at)" "$since" 2>/dev/null)
  first=$("$PY" -c 'import sys; print(round(float(sys.argv[1]) - float(sys.argv[2]), 3))' \
    "$(json_field "$r" first_byte_at)" "$since" 2>/dev/null)
  if [ "$(json_field "$r" ok)" = True ]; then
    pass "the gate opens and the first connection gets the service's first byte"
    figure "open to first byte: $first s (alice's side listening after $listening s, connect to first byte $(json_field "$r" connect_to_first_byte_seconds) s)"
  else
    check_fail "no first byte after open: $(json_field "$r" error)"
  fi
  xl_service_stop
}

# cpu_mark: CPU so far of the messengers and servers, for cpu_report.
declare -A cpu_before=()
cpu_pids() {
  local who server
  for who in alice bob; do printf 'messenger-%s %s\n' "$who" "${xm_pid[$who]}"; done
  for server in "${SERVERS[@]}"; do printf 'prosody-%s %s\n' "$server" "${xl_srv_pid[$server]}"; done
}
cpu_mark() {
  local name pid
  while read -r name pid; do cpu_before[$name]=$(xl_cpu_ms "$pid"); done < <(cpu_pids)
}
# cpu_report BYTES LABEL: CPU per megabyte (10^6 bytes) of tunnel payload carried since cpu_mark.
cpu_report() {
  local bytes=$1 label=$2 name pid used parts=()
  while read -r name pid; do
    used=$(($(xl_cpu_ms "$pid") - ${cpu_before[$name]:-0}))
    parts+=("$name $("$PY" -c "print(round($used * 1e6 / $bytes, 1))") ms")
  done < <(cpu_pids)
  figure "CPU per MB carried ($label): $(xl_join "${parts[@]}")"
}

# step_duplex LABEL SIZE [MIN_PERCENT]: SIZE bytes each way at once, byte-exact; with
# MIN_PERCENT each direction must reach that share of the ceiling.
step_duplex() {
  local label=$1 size=$2 min=${3:-0} client server up down
  xl_service duplex "${TOOL[@]}" --timeout 120 --deadline 600 serve-duplex --size "$size" --count 1 ||
    { check_fail "the duplex service did not start"; return 1; }
  cpu_mark
  client=$(xl_in A "${TOOL[@]}" --timeout 120 --deadline 600 duplex --size "$size" 2>&1 | tail -n 1)
  e2e_wait 30 "the duplex service to report" test -s "$service_out"
  server=$(tail -n 1 "$service_out")
  echo "  client: $client"
  echo "  server: $server"
  xl_service_stop
  if [ "$(json_field "$client" ok)" != True ] || [ "$(json_field "$server" ok)" != True ]; then
    check_fail "$label"
    return 1
  fi
  pass "$label"
  # Below a megabyte the clock ticks (10 ms) make the CPU figure meaningless.
  [ "$size" -lt 1048576 ] || cpu_report $((2 * size)) "$label"
  up=$(json_field "$server" received_bytes_per_s)
  down=$(json_field "$client" received_bytes_per_s)
  figure "$label: A->B $up B/s ($(xl_percent "$up" $CEILING) %), B->A $down B/s ($(xl_percent "$down" $CEILING) %) of $CEILING"
  [ "$min" -gt 0 ] || return 0
  if [ "$(xl_percent "$up" $CEILING)" -ge "$min" ] && [ "$(xl_percent "$down" $CEILING)" -ge "$min" ]; then
    pass "both directions at once reach at least $min % of $CEILING B/s"
  else
    check_fail "a direction stays under $min % of $CEILING B/s (A->B $up, B->A $down)"
  fi
}

# step_one_way LABEL SIZE MIN_PERCENT: SIZE bytes from A to B, then from B to A, one at a time.
step_one_way() {
  local label=$1 size=$2 min=$3 sender reader rate dir
  for dir in "A->B" "B->A"; do
    if [ "$dir" = "A->B" ]; then
      xl_service sink "${TOOL[@]}" --timeout 120 --deadline 600 serve-slow --size "$size" \
        --rate 0 --pauses 0 || { check_fail "the sink did not start"; return 1; }
      sender=$(xl_in A "${TOOL[@]}" --timeout 120 --deadline 600 send --size "$size" 2>&1 | tail -n 1)
    else
      xl_service source "${STREAM[@]}" --timeout 120 --deadline 600 serve-send --size "$size" ||
        { check_fail "the source did not start"; return 1; }
      sender=$(xl_in A "${STREAM[@]}" --timeout 120 --deadline 600 recv --size "$size" 2>&1 | tail -n 1)
    fi
    e2e_wait 30 "the service to report" test -s "$service_out"
    reader=$(tail -n 1 "$service_out")
    [ "$dir" = "B->A" ] && { local t=$reader; reader=$sender; sender=$t; }
    echo "  sender: $sender"
    echo "  reader: $reader"
    xl_service_stop
    rate=$(json_field "$reader" received_bytes_per_s)
    if [ "$(json_field "$reader" ok)" = True ] && [ "$(json_field "$sender" ok)" = True ] &&
      [ "$(xl_percent "$rate" $CEILING)" -ge "$min" ]; then
      pass "$label $dir: $size bytes byte-exact at $rate B/s ($(xl_percent "$rate" $CEILING) % of $CEILING, at least $min %)"
    else
      check_fail "$label $dir: ok=$(json_field "$reader" ok), $rate B/s ($(xl_percent "$rate" $CEILING) %, wanted $min %)"
    fi
    figure "$label $dir: $rate B/s"
  done
}

# step_slow_reader LABEL: a reader in B takes 3 MB at 150 KB/s (under a third of the slowest
# path's rate, so that the data backs up into the tunnel) with two 3 s pauses; every byte must
# arrive in order and the sender in A is held up instead.
step_slow_reader() {
  local label=$1 size=3145728 sender reader
  xl_service slow "${TOOL[@]}" --timeout 200 --deadline 400 serve-slow --size "$size" \
    --rate 153600 --pauses 2 --pause-seconds 3 || { check_fail "the slow reader did not start"; return 1; }
  sender=$(xl_in A "${TOOL[@]}" --timeout 300 --deadline 400 send --size "$size" 2>&1 | tail -n 1)
  e2e_wait 60 "the slow reader to report" test -s "$service_out"
  reader=$(tail -n 1 "$service_out")
  echo "  sender: $sender"
  echo "  reader: $reader"
  xl_service_stop
  if [ "$(json_field "$reader" ok)" = True ] && [ "$(json_field "$sender" ok)" = True ]; then
    pass "$label: a slow reader in B (150 KB/s, two 3 s pauses) gets all 3 MB in order (sender held up for $(json_field "$sender" send_seconds) s)"
  else
    check_fail "$label: the slow reader lost or reordered data"
  fi
}

# xl_tcp_buffers small|restore: small TCP buffers in A and B (only in this run's namespaces), so
# that a slow reader holds up the tunnel and the messengers instead of megabytes of kernel
# buffers; "restore" brings back the values saved before.
declare -A xl_saved_buffers=()
xl_tcp_buffers() {
  local host key
  for host in A B; do
    for key in net.ipv4.tcp_rmem net.ipv4.tcp_wmem; do
      if [ "$1" = small ]; then
        xl_saved_buffers[$host/$key]=$(xl_in "$host" sysctl -n "$key") || return 1
        xl_in "$host" sysctl -q -w "$key=4096 16384 65536" || return 1
      else
        xl_in "$host" sysctl -q -w "$key=${xl_saved_buffers[$host/$key]}" || return 1
      fi
    done
  done
}

# step_slow_reader_small LABEL: the slow reader with small TCP buffers: 2 MB at 100 KB/s with
# two pauses of 0.5 s. The data waits in the tunnel and the messengers, and the sender in A must
# be held up: reading takes about 21 s. The two gateways' queues (30 packets each) hold 0.6 MB;
# the messengers add their window in band (32 packets), or over SOCKS5 their unsent 64 KiB, the
# socket buffers they fix (twice 256 KiB as the kernel counts them) and a quarter of the window:
# at most about 1.5 MB in all, so the sender waits until the reader has taken the other 0.5 MB
# and its pauses are over: at least some 7 s (12 s at half the rate). Less would mean that data
# went somewhere unbounded.
step_slow_reader_small() {
  local label=$1 size=2097152 rate=102400 pauses=2 pause=0.5 bound=1572864 sender reader held least
  least=$("$PY" -c 'import math, sys
s, r, p, t, b = map(float, sys.argv[1:])
print(math.ceil((s - b) / r + p * t))' "$size" "$rate" "$pauses" "$pause" "$bound")
  xl_tcp_buffers small || { check_fail "cannot make the TCP buffers small"; return 1; }
  xl_service slow "${TOOL[@]}" --timeout 200 --deadline 400 serve-slow --size "$size" \
    --rate "$rate" --pauses "$pauses" --pause-seconds "$pause" --rcvbuf 16384 ||
    { check_fail "the slow reader did not start"; return 1; }
  sender=$(xl_in A "${TOOL[@]}" --timeout 300 --deadline 400 send --size "$size" 2>&1 | tail -n 1)
  e2e_wait 60 "the slow reader to report" test -s "$service_out"
  reader=$(tail -n 1 "$service_out")
  echo "  sender: $sender"
  echo "  reader: $reader"
  xl_service_stop
  xl_tcp_buffers restore || check_fail "restoring the TCP buffer sizes"
  held=$(json_field "$sender" send_seconds)
  if [ "$(json_field "$reader" ok)" = True ] && [ "$(json_field "$sender" ok)" = True ] &&
    [ "${held%.*}" -ge "$least" ]; then
    pass "$label: with small TCP buffers a slow reader in B (100 KB/s) gets all 2 MB in order and the sender in A is held up ($held s, at least $least s: no more than 1.5 MB waits on the way)"
  else
    check_fail "$label: small buffers: reader ok=$(json_field "$reader" ok), sender held up $held s (wanted at least $least s)"
  fi
}

# xl_peak_memory: the largest resident size each messenger and server has had.
xl_peak_memory() {
  local name pid kb parts=()
  while read -r name pid; do
    kb=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null)
    parts+=("$name ${kb:-?} kB")
  done < <(cpu_pids)
  figure "peak resident memory: $(xl_join "${parts[@]}")"
}
