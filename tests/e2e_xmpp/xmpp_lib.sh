# shellcheck shell=bash
# Shell library of the XMPP end-to-end tests, on top of tests/e2e/lib.sh: hosts joined by veth
# links (or by a vde link whose delay wirefilter sets), a DNS server per host, a CA and server
# certificates made with openssl, Prosody servers and their accounts, link cuts with nftables,
# the messengers and the two gateways, and the steps the tests share (cvs, transfers, figures).
# Needs root (namespaces, links, nftables, Prosody as its own user); skips (77) otherwise.

xl_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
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
#   [certname=NAME] [s2s=yes|no]
# A Prosody for DOMAIN in HOST, files in $e2e_dir/srv-NAME: TLS required for clients and servers,
# servers authenticated by certificate, accounts hashed, Debian's module set. limits=raised
# (default) lifts the bandwidth limits; limits=debian keeps Debian's 10 kB/s for clients and
# 30 kB/s between servers. hibernation is how long a lost session stays resumable (Debian: 600 s).
# certname names the certificate the server shows (default: DOMAIN's own).
xl_server_config() {
  local name=$1 host=$2 domain=$3
  shift 3
  local limits=raised hibernation=600 c2s=5222 certname=$domain s2s=yes opt
  for opt in "$@"; do
    case $opt in
      limits=*) limits=${opt#*=} ;;
      hibernation=*) hibernation=${opt#*=} ;;
      c2s=*) c2s=${opt#*=} ;;
      certname=*) certname=${opt#*=} ;;
      s2s=*) s2s=${opt#*=} ;;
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
c2s_require_encryption = true
s2s_require_encryption = true
s2s_secure_auth = true
allow_unencrypted_plain_auth = false
authentication = "internal_hashed"
ssl = { cafile = "$XL_PKI/ca.pem"; }
$limits_text
smacks_hibernation_time = $hibernation
VirtualHost "$domain"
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
XL_DIRECT_A=no
XL_DIRECT_B=no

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
  DOMAIN_A=c.example DOMAIN_B=c.example
  xl_dns_name c.example 10.77.0.1 xmpp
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
  xl_in A ip route add default via 10.77.1.1
  xl_in B ip route add default via 10.77.2.1
  DOMAIN_A=a.example DOMAIN_B=b.example
  xl_dns_name a.example 10.77.0.1 xmpp
  xl_dns_name b.example 10.77.0.2 xmpp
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
