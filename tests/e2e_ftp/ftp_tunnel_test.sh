#!/usr/bin/env bash
# End-to-end FTP test: two hosts in network namespaces joined by a veth pair (each with its own
# address and a default route through the other, so that a data-link listener open to the
# network would be reachable from the other host), the messenger substitute in between, a
# client-mode gateway for alice in host A and a server-mode gateway for bob in host B, both with
# settings that designate the tunnel's application for FTP. vsftpd listens on 127.0.0.1:21 in B;
# curl in A talks to 127.0.0.1:21. Checks listings, 5 MB downloads and uploads byte for byte in
# passive (PASV) and active (PORT) mode, two transfers on one control connection, a slow reader,
# curl with its default options (EPSV, EPRT), that data-link listeners take connections on
# 127.0.0.1 only, that a contact's FTP client naming B's loopback in PORT or EPRT (after another
# command, split over two packets) makes nothing reach a recording service there, (with a small
# FTP fixture instead of vsftpd) the data-link flow control and a malformed 227 reply refused,
# and last that a contact's data-link request for a port B did not announce gets NG and reaches
# nothing, and that thousands of such requests and unasked replies fold into a few log lines.
# Exit 0 pass, 1 fail, 77 skip (no namespaces here).
#
# usage: ftp_tunnel_test.sh --skypesim PATH --gateway PATH [--pontractl PATH] [--size BYTES]
#                           [--flood COUNT] [--only flow|forged] [--results DIR]
#   --pontractl   plays the contact for the forged request (without it that step is skipped)
#   --size BYTES  size of the large files (default 5 MB)
#   --flood COUNT data-link requests and as many unasked replies the contact floods B with
#                 (default 3000)
#   --only flow   only the data-link flow-control step after the setup
#   --only forged only the forged requests (and the flood) after the setup
#   --results DIR rows of the data-link checks for docs/robustness.md (scripts/robustness-table)
# E2E_KEEP=1 keeps the run folder.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../e2e/lib.sh
. "$here/../e2e/lib.sh"
e2e_userns_enter "$@"

gateway=""
skypesim=""
size=5242880
flood=3000
only=""
results_dir=""
pontractl=""
while [ $# -gt 0 ]; do
  case $1 in
    --gateway) gateway=$2; shift 2 ;;
    --skypesim) skypesim=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --flood) flood=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --results) results_dir=$2; shift 2 ;;
    --pontractl) pontractl=$2; shift 2 ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -x "$gateway" ] || { echo "--gateway must name an executable" >&2; exit 2; }
[ -x "$skypesim" ] || { echo "--skypesim must name an executable" >&2; exit 2; }
[ -z "$pontractl" ] || [ -x "$pontractl" ] || { echo "--pontractl must name an executable" >&2; exit 2; }
case $only in
  "" | flow | forged) ;;
  *) echo "--only takes flow or forged" >&2; exit 2 ;;
esac
if ! [[ $size =~ ^[0-9]+$ ]] || [ "$size" -lt 1 ] || [ "$size" -gt 104857600 ]; then
  echo "--size takes 1 to 104857600 bytes" >&2
  exit 2
fi
if ! [[ $flood =~ ^[0-9]+$ ]] || [ "$flood" -lt 1 ] || [ "$flood" -gt 10000 ]; then
  echo "--flood takes 1 to 10000" >&2
  exit 2
fi
for tool in ip curl ss setsid timeout cmp python3 sysctl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/deps" >&2; exit 1; }
done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)
VSFTPD=$(command -v vsftpd || echo /usr/sbin/vsftpd)
[ -x "$VSFTPD" ] || { echo "vsftpd is missing: run scripts/deps" >&2; exit 1; }
# As root the anonymous session runs as the user the vsftpd package made (its home must exist),
# chrooted to the FTP root. Without root vsftpd runs as this user, without a chroot, in host B
# of a user namespace where it may take port 21.
FTP_USER=ftp
if [ "$(id -u)" -eq 0 ]; then
  id "$FTP_USER" >/dev/null 2>&1 || { echo "no user $FTP_USER: reinstall vsftpd" >&2; exit 1; }
fi

e2e_init

# The hosts (the library's cleanup removes them): network namespaces as root, else in a user
# namespace of this run, where the veth pair and port 21 are ours to make and take.
ftp_in() { e2e_host "$@"; }
ftp_listening() { e2e_listening "$@"; }
ftp_not_listening() { ! ftp_listening "$@"; }

e2e_choose_hosts
[ "$e2e_host_mode" != userns-per-host ] ||
  e2e_skip "the two FTP hosts need a veth pair between them, which hosts in user namespaces of their own cannot have"
NS_A=A
NS_B=B
e2e_host_create "$NS_A" || e2e_skip "cannot make host A ($e2e_host_mode)"
e2e_host_create "$NS_B" || e2e_skip "cannot make host B ($e2e_host_mode)"
ADDR_A=10.250.0.1
ADDR_B=10.250.0.2
make_link() {
  e2e_host_link "$NS_A" vftp0 "$NS_B" vftp1 || return 1
  ftp_in "$NS_A" ip addr add "$ADDR_A/30" dev vftp0 || return 1
  ftp_in "$NS_B" ip addr add "$ADDR_B/30" dev vftp1 || return 1
  ftp_in "$NS_A" ip link set vftp0 up || return 1
  ftp_in "$NS_B" ip link set vftp1 up || return 1
  ftp_in "$NS_A" ip route add default via "$ADDR_B" || return 1
  ftp_in "$NS_B" ip route add default via "$ADDR_A" || return 1
}
make_link || e2e_die "cannot join the two hosts with a veth pair ($e2e_host_mode)"
e2e_log "hosts ($e2e_host_mode): A ($ADDR_A, alice, client mode) and B ($ADDR_B, bob, server mode)"

DESK_A="$e2e_dir/alice"
DESK_B="$e2e_dir/bob"
GW_A="$e2e_dir/gw-alice"
GW_B="$e2e_dir/gw-bob"
CTL="$e2e_dir/skypesim.ctl"
ROOT="$e2e_dir/ftproot"
LOCAL="$e2e_dir/a"
mkdir -p "$GW_A" "$GW_B" "$LOCAL" "$ROOT/pub" "$ROOT/up"
install -d -m 700 "$DESK_A" "$DESK_B"

results=()
throughput=()
pass() { results+=("PASS $1"); e2e_log "PASS: $1"; }
check_fail() { results+=("FAIL $1"); e2e_fail "$1"; }

# Rows of the robustness table, one file per test as the fault and hostile tests write them.
row_tests=(ftp-data-link-address ftp-data-link-port ftp-extended-modes ftp-bounce ftp-log-flood)
if [ -n "$results_dir" ]; then
  mkdir -p "$results_dir"
  for t in "${row_tests[@]}"; do : >"$results_dir/hostile.$t.tsv"; done
fi
row() {  # TEST OUTCOME CHECK [DETAIL]
  [ -n "$results_dir" ] || return 0
  printf 'hostile\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "${4//$'\t'/ }" >>"$results_dir/hostile.$1.tsv"
}
row_pass() { row "$1" PASS "$2" "${3:-}"; pass "$2${3:+ ($3)}"; }
row_fail() { row "$1" FAIL "$2" "${3:-}"; check_fail "$2${3:+ ($3)}"; }

# ---------------------------------------------------------------- the FTP server in host B
make_files() {
  head -c "$size" /dev/urandom >"$ROOT/pub/down-pasv.bin" || return 1
  head -c "$size" /dev/urandom >"$ROOT/pub/down-port.bin" || return 1
  head -c 1048576 /dev/urandom >"$ROOT/pub/first.bin" || return 1
  head -c 777777 /dev/urandom >"$ROOT/pub/second.bin" || return 1
  head -c "$size" /dev/urandom >"$ROOT/pub/slow.bin" || return 1
  printf 'ファイル一覧のテスト\n' >"$ROOT/pub/readme-ja.txt"
  head -c "$size" /dev/urandom >"$LOCAL/up-pasv.bin" || return 1
  head -c "$size" /dev/urandom >"$LOCAL/up-port.bin" || return 1
  # The anonymous root may not be writable by the session user; the upload folder must be.
  if [ "$(id -u)" -eq 0 ]; then
    chown -R root:root "$ROOT"
    chown "$FTP_USER:$(id -g "$FTP_USER")" "$ROOT/up"
  fi
  chmod 755 "$ROOT" "$ROOT/pub" "$ROOT/up"
  chmod 644 "$ROOT"/pub/*
  install -d -m 755 "$e2e_dir/vsftpd-empty"
}

# vsftpd takes a PORT only for the address its control connection comes from (127.0.0.1), which
# is what the gateway in B announces.
write_vsftpd_conf() {
  cat >"$e2e_dir/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=21
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_umask=022
anon_root=$ROOT
ftp_username=$FTP_USER
pasv_enable=YES
port_enable=YES
connect_from_port_20=NO
secure_chroot_dir=$e2e_dir/vsftpd-empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
dirmessage_enable=NO
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file=$e2e_dir/vsftpd.log
idle_session_timeout=300
data_connection_timeout=120
EOF
  # Without root: no chroot and no change of user (vsftpd's own way to run unprivileged).
  [ "$(id -u)" -eq 0 ] || echo "run_as_launching_user=YES" >>"$e2e_dir/vsftpd.conf"
  chmod 600 "$e2e_dir/vsftpd.conf"
}

start_ftp_service() {
  : >"$e2e_dir/vsftpd.log"
  e2e_logs+=("$e2e_dir/vsftpd.log")
  e2e_start vsftpd "${e2e_host_B[@]}" "$VSFTPD" "$e2e_dir/vsftpd.conf"
  vsftpd_pid=$e2e_last_pid
  e2e_wait 15 "vsftpd listening in $NS_B" ftp_listening "$NS_B" 21
}

# ---------------------------------------------------------------- messenger and gateways
e2e_messenger_config "$e2e_dir/skypesim.ini"

write_settings() {  # FOLDER APPMODE
  printf '[SYSTEM]\nAPPMODE=%s\nSOUNDMODE=0\nEVENTLOG=1\nFTPAPPLICATION=PontraForZev2000\n[CLIENT]\nAUTOCONNECT=0\nAUTOCONNECTUSER=\n' \
    "$2" >"$1/PontraForCVS.ini"
}

start_gateway() {  # NAME HOST FOLDER DESKTOP
  local -n in_host="e2e_host_$2"
  e2e_start_gateway "$1" "${in_host[@]}" env QB_DESKTOP="$4" "$gateway" -X473 --config "$3" \
    --desktop "$4" --open-when-connectable
  e2e_last_gateway=$e2e_last_pid
}

ATTACHED="notify from SkypeCom status chenge 1"

open_gate() {
  e2e_wait 90 "alice's gateway listening on 21" ftp_listening "$NS_A" 21
}

# ---------------------------------------------------------------- curl in host A
in_a() { ftp_in "$NS_A" "$@"; }
URL=ftp://127.0.0.1
# Seconds from the script's start after which no further transfer starts (ctest allows 900).
BUDGET=650
# Plain PASV and PORT, never their extended forms; curl's own defaults (EPSV, or EPRT with the
# one option active mode needs) for the extended ones.
PASV=(--ftp-pasv --disable-epsv)
PORT=(--ftp-port 127.0.0.1 --disable-eprt)
EPSV=()
EPRT=(--ftp-port 127.0.0.1)

# ftp MODE LABEL CURL-ARGS...: runs curl in A; its verbose log is $e2e_dir/curl-LABEL.log and
# the -w lines of each transfer are in $e2e_dir/curl-LABEL.w.
ftp() {
  local mode=$1 label=$2
  shift 2
  local -a how
  case $mode in
    pasv) how=("${PASV[@]}") ;;
    port) how=("${PORT[@]}") ;;
    epsv) how=("${EPSV[@]}") ;;
    eprt) how=("${EPRT[@]}") ;;
  esac
  # Each transfer gets at most 120 s, and all of them together stay inside the test's budget.
  local left=$((BUDGET - SECONDS))
  [ "$left" -gt 120 ] && left=120
  if [ "$left" -lt 10 ]; then
    e2e_log "the time budget of the run is used up; $label is not tried"
    return 1
  fi
  (cd "$LOCAL" && in_a timeout $((left + 10)) curl -sS -v --max-time "$left" ${how[@]+"${how[@]}"} \
    -w '%{size_download} %{size_upload} %{speed_download} %{speed_upload} %{time_total}\n' \
    "$@") >"$e2e_dir/curl-$label.w" 2>"$e2e_dir/curl-$label.log"
}

# The curl log shows the plain command and not the extended one.
used_plain_mode() {  # MODE LABEL
  local log="$e2e_dir/curl-$2.log"
  if [ "$1" = pasv ]; then
    grep -q '^> PASV' "$log" && ! grep -q '^> EPSV' "$log" && grep -q '^< 227 ' "$log"
  else
    grep -q '^> PORT 127,0,0,1,' "$log" && ! grep -q '^> EPRT' "$log"
  fi
}

note_speed() {  # LABEL WHAT
  local line bytes rate
  line=$(tail -n 1 "$e2e_dir/curl-$1.w")
  read -r down up sdown sup secs <<<"$line"
  if [ "$2" = up ]; then bytes=$up; rate=$sup; else bytes=$down; rate=$sdown; fi
  throughput+=("$1: $bytes bytes in $secs s, ${rate%.*} bytes/s")
}

step_listing() {  # MODE
  local mode=$1 label="list-$1"
  if ! ftp "$mode" "$label" -o "$LOCAL/$label.txt" "$URL/pub/"; then
    check_fail "directory listing in $mode mode (curl failed, see below)"
    tail -n 20 "$e2e_dir/curl-$label.log"
    return 1
  fi
  local f missing=0
  for f in "$ROOT"/pub/*; do
    grep -qE "[[:space:]]$(stat -c %s "$f")[[:space:]].*[[:space:]]$(basename "$f")\$" \
      <(tr -d '\r' <"$LOCAL/$label.txt") || { missing=1; e2e_log "listing lacks $(basename "$f")"; }
  done
  if [ "$missing" -eq 0 ] && [ "$(grep -c . "$LOCAL/$label.txt")" -eq "$(ls "$ROOT/pub" | wc -l)" ] &&
    used_plain_mode "$mode" "$label"; then
    pass "directory listing in $mode mode names every file with its size"
  else
    cat "$LOCAL/$label.txt"
    check_fail "directory listing in $mode mode"
  fi
}

step_download() {  # MODE
  local mode=$1 label="down-$1" file="down-$1.bin"
  rm -f "$LOCAL/$file"
  if ftp "$mode" "$label" -o "$LOCAL/$file" "$URL/pub/$file" && cmp -s "$ROOT/pub/$file" "$LOCAL/$file" &&
    used_plain_mode "$mode" "$label"; then
    pass "a $size-byte download in $mode mode is byte-exact"
    note_speed "$label" down
  else
    tail -n 20 "$e2e_dir/curl-$label.log"
    check_fail "download in $mode mode"
  fi
}

step_upload() {  # MODE
  local mode=$1 label="up-$1" file="up-$1.bin"
  rm -f "$ROOT/up/$file"
  if ftp "$mode" "$label" -T "$LOCAL/$file" "$URL/up/$file" &&
    e2e_wait 20 "the upload to land in B" cmp -s "$LOCAL/$file" "$ROOT/up/$file" &&
    used_plain_mode "$mode" "$label"; then
    pass "a $size-byte upload in $mode mode lands byte-exact in B"
    note_speed "$label" up
  else
    tail -n 20 "$e2e_dir/curl-$label.log"
    check_fail "upload in $mode mode"
  fi
}

vsftpd_sessions() { grep -c 'CONNECT: Client' "$e2e_dir/vsftpd.log"; }

# Two files with one curl command: curl keeps the control connection for the second.
step_two_in_a_row() {  # MODE
  local mode=$1 label="two-$1" before after
  rm -f "$LOCAL/first.bin" "$LOCAL/second.bin"
  before=$(vsftpd_sessions)
  if ! ftp "$mode" "$label" -o "$LOCAL/first.bin" "$URL/pub/first.bin" \
    -o "$LOCAL/second.bin" "$URL/pub/second.bin"; then
    tail -n 20 "$e2e_dir/curl-$label.log"
    check_fail "two transfers in a row in $mode mode (curl failed)"
    return 1
  fi
  after=$(vsftpd_sessions)
  local retrs
  retrs=$(grep -c '^> RETR ' "$e2e_dir/curl-$label.log")
  if cmp -s "$ROOT/pub/first.bin" "$LOCAL/first.bin" && cmp -s "$ROOT/pub/second.bin" "$LOCAL/second.bin" &&
    [ $((after - before)) -eq 1 ] && [ "$retrs" -eq 2 ] && used_plain_mode "$mode" "$label"; then
    pass "two transfers in a row on one control connection in $mode mode are byte-exact"
  else
    e2e_log "vsftpd sessions: $((after - before)), RETR commands: $retrs"
    check_fail "two transfers in a row on one control connection in $mode mode"
  fi
}

# Small TCP buffers in A (a namespace setting, for sockets made from now on) so that the socket
# buffers cannot swallow the file and curl's pace reaches the gateway's data link.
step_slow_reader() {
  local label=slow bytes=$size rate=102400
  rm -f "$LOCAL/slow.bin"
  in_a sysctl -q -w net.ipv4.tcp_rmem="4096 16384 65536" net.ipv4.tcp_wmem="4096 16384 65536" ||
    e2e_log "could not shrink the TCP buffers in A; the slow reader may not be felt"
  local begin=$SECONDS
  ftp pasv "$label" --limit-rate "$rate" -o "$LOCAL/slow.bin" "$URL/pub/slow.bin"
  local rc=$? took=$((SECONDS - begin))
  in_a sysctl -q -w net.ipv4.tcp_rmem="4096 131072 6291456" net.ipv4.tcp_wmem="4096 16384 4194304"
  # Half the nominal time at least: otherwise the reader was not slow and nothing was shown.
  if [ "$rc" -eq 0 ] && cmp -s "$ROOT/pub/slow.bin" "$LOCAL/slow.bin" &&
    [ "$took" -ge $((bytes / rate / 2)) ]; then
    pass "a slow reader in A (100 KB/s, small buffers) gets all $bytes bytes of a passive-mode download"
    note_speed "$label" down
  else
    e2e_log "slow reader: curl status $rc after $took s"
    tail -n 20 "$e2e_dir/curl-$label.log"
    check_fail "slow reader in A"
  fi
}

# curl as it comes (EPSV first in passive mode, EPRT first in active mode): a listing and a
# download on one control connection, through the extended commands without falling back.
step_extended_mode() {  # epsv|eprt
  local mode=$1 label="ext-$1" used
  rm -f "$LOCAL/$label.txt" "$LOCAL/$label.bin"
  if ! ftp "$mode" "$label" -o "$LOCAL/$label.txt" "$URL/pub/" -o "$LOCAL/$label.bin" "$URL/pub/first.bin"; then
    tail -n 20 "$e2e_dir/curl-$label.log"
    row_fail ftp-extended-modes "curl's defaults in $mode mode: a listing and a download" "curl failed"
    return 1
  fi
  local log="$e2e_dir/curl-$label.log"
  if [ "$mode" = epsv ]; then
    grep -q '^> EPSV' "$log" && grep -q '^< 229 ENTERING EXTENDED PASSIVE MODE (|||[0-9]*|)' "$log" &&
      ! grep -q '^> PASV' "$log"
  else
    grep -q '^> EPRT |1|127.0.0.1|[0-9]*|' "$log" && grep -q '^< 200 ' "$log" && ! grep -q '^> PORT' "$log"
  fi
  used=$?
  if [ "$used" -eq 0 ] && cmp -s "$ROOT/pub/first.bin" "$LOCAL/$label.bin" &&
    [ "$(grep -c . "$LOCAL/$label.txt")" -eq "$(ls "$ROOT/pub" | wc -l)" ]; then
    row_pass ftp-extended-modes "curl's defaults in $mode mode: a listing and a download byte-exact, no fallback" \
      "$(grep -c '^> '"${mode^^}" "$log") ${mode^^} commands"
  else
    tail -n 20 "$log"
    row_fail ftp-extended-modes "curl's defaults in $mode mode: a listing and a download byte-exact, no fallback"
  fi
}

# A contact's FTP client names a service on B's loopback as its data address, in every form
# (PORT after another command in one packet, split over two packets, EPRT, EPRT for IPv6, PORT
# behind PASV), each followed by LIST, and in a name vsftpd shows in a STAT reply as a 227 line
# of its own. vsftpd takes a data address equal to its control peer,
# which through the tunnel is 127.0.0.1: the recording service must see nothing, vsftpd must
# never be given its port, and the IPv6 form must get an error reply.
step_bounce() {
  local ready="$e2e_dir/record.ready" go="$e2e_dir/record.go" mark vmark
  rm -f "$ready" "$go"
  e2e_start record "${e2e_host_B[@]}" "${DL[@]}" --ready "$ready" --go "$go" --timeout 90 listen
  local record_pid=$e2e_last_pid
  if ! e2e_wait 15 "the recording service in B" test -s "$ready"; then
    row_fail ftp-bounce "a recording service listens on B's loopback"
    return 1
  fi
  local target
  target=$(json_field "$(cat "$ready")" port)
  mark=$(e2e_lines "$e2e_dir/gw-bob.out")
  vmark=$(e2e_lines "$e2e_dir/vsftpd.log")
  local result
  result=$(in_a "${DL[@]}" --timeout 20 --deadline 60 bounce "$target" 2>&1 | tail -n 1)
  echo "  contact's client: $result"
  touch "$go"
  e2e_wait 15 "the recording service to report" bash -c "! kill -0 $record_pid 2>/dev/null"
  local record accepted received
  record=$(tail -n 1 "$e2e_dir/record.out")
  accepted=$(json_field "$record" accepted)
  received=$(json_field "$record" received)
  if [ "$(json_field "$result" ok)" = True ] && [ "$accepted" = 0 ] && [ "$received" = 0 ]; then
    row_pass ftp-bounce "a service on B's loopback named in PORT and EPRT (after another command, split, extended) or in a name STAT shows sees nothing" \
      "port $target: 0 connections, 0 bytes"
  else
    row_fail ftp-bounce "a service on B's loopback named in PORT and EPRT (after another command, split, extended) or in a name STAT shows sees nothing" \
      "port $target: ${accepted:-?} connections, ${received:-?} bytes; $result"
  fi
  local given rewritten
  given=$(tail -n "+$((vmark + 1))" "$e2e_dir/vsftpd.log" |
    grep -cE "\"(PORT 127,0,0,1,$((target / 256)),$((target % 256))|EPRT \|[12]\|[^|]*\|$target\|)\"")
  rewritten=$(tail -n "+$((vmark + 1))" "$e2e_dir/vsftpd.log" |
    grep -cE '"(PORT 127,0,0,1,[0-9]+,[0-9]+|EPRT \|1\|127\.0\.0\.1\|[0-9]+\|)"')
  if [ "$given" -eq 0 ] && [ "$rewritten" -ge 4 ]; then
    row_pass ftp-bounce "vsftpd is only ever given B's own data links" "$rewritten PORT/EPRT commands, none naming port $target"
  else
    row_fail ftp-bounce "vsftpd is only ever given B's own data links" "$given name port $target, $rewritten rewritten"
  fi
  local ipv6
  ipv6=$("$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["replies"].get("EPRT |2|", ""))' "$result" 2>/dev/null)
  if [[ $ipv6 =~ ^5[0-9][0-9]\  ]] &&
    e2e_log_has "$e2e_dir/gw-bob.out" "$mark" "A2AMODEL:FTP EPRT refused: an EPRT command for IPv6"; then
    row_pass ftp-bounce "EPRT for IPv6 is refused with an error reply the client understands" "$ipv6"
  else
    row_fail ftp-bounce "EPRT for IPv6 is refused with an error reply the client understands" "${ipv6:-no reply}"
  fi
  e2e_stop_group "$record_pid"
  e2e_forget "$record_pid"
}

json_field() { "$PY" -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"; }

DL=("$PY" "$here/ftp_datalink.py")
probe() { ftp_in "$1" "${DL[@]}" probe "$2" "$3" 2>&1; }  # NS HOST PORT

# A data-link listener takes connections on 127.0.0.1 only. While one waits for its FTP program
# (PASV: alice's in A, for curl's side; PORT: bob's in B, for vsftpd), a program on the other
# host and one on the same host, both at the link address, are refused; then the transfer goes.
step_data_link_address() {  # MODE
  local mode=$1 ns other addr where label="address-$1"
  if [ "$mode" = pasv ]; then
    ns=$NS_A other=$NS_B addr=$ADDR_A where="alice's listener in A"
  else
    ns=$NS_B other=$NS_A addr=$ADDR_B where="bob's listener in B"
  fi
  local ready="$e2e_dir/$label.ready" go="$e2e_dir/$label.go" mark
  mark=$(e2e_lines "$e2e_dir/gw-bob.out")
  rm -f "$ready" "$go"
  e2e_start "dl-$label" "${e2e_host_A[@]}" "${DL[@]}" --mode "$mode" --file pub/first.bin \
    --expect "$ROOT/pub/first.bin" --ready "$ready" --go "$go" get
  local pid=$e2e_last_pid port=""
  if e2e_wait 30 "the $mode data connection announced" test -s "$ready"; then
    if [ "$mode" = pasv ]; then
      port=$(json_field "$(cat "$ready")" port)
      [ "$(json_field "$(cat "$ready")" host)" = 127.0.0.1 ] ||
        row_fail ftp-data-link-address "$mode: the rewritten 227 names 127.0.0.1" "$(cat "$ready")"
    else
      # B's listener: the port of the PORT text B made.
      port=$(tail -n "+$((mark + 1))" "$e2e_dir/gw-bob.out" |
        sed -n 's/^A2AMODEL: make string:PORT 127,0,0,1,\([0-9]*\),\([0-9]*\).*/\1 \2/p' |
        tail -n 1 | awk '{print $1 * 256 + $2}')
    fi
  fi
  if [ -z "$port" ]; then
    row_fail ftp-data-link-address "$mode: a data-link listener is announced" "see dl-$label.out"
    e2e_stop_group "$pid"
    e2e_forget "$pid"
    return 1
  fi
  local bound
  bound=$(ftp_in "$ns" ss -Hltn "sport = :$port" | awk '{print $4}' | sort -u | tr '\n' ' ')
  if [ "$bound" = "127.0.0.1:$port " ]; then
    row_pass ftp-data-link-address "$mode: $where is bound to 127.0.0.1 only" "ss: $bound"
  else
    row_fail ftp-data-link-address "$mode: $where is bound to 127.0.0.1 only" "ss: $bound"
  fi
  local how
  how=$(probe "$other" "$addr" "$port")
  if [ "$how" = refused ]; then
    row_pass ftp-data-link-address "$mode: a program on the other host cannot reach $where at $addr" "connect refused"
  else
    row_fail ftp-data-link-address "$mode: a program on the other host cannot reach $where at $addr" "$how"
  fi
  how=$(probe "$ns" "$addr" "$port")
  if [ "$how" = refused ]; then
    row_pass ftp-data-link-address "$mode: a program on the same host at $addr cannot reach $where" "connect refused"
  else
    row_fail ftp-data-link-address "$mode: a program on the same host at $addr cannot reach $where" "$how"
  fi
  touch "$go"
  e2e_wait 60 "the $mode download to end" bash -c "! kill -0 $pid 2>/dev/null"
  local result
  result=$(tail -n 1 "$e2e_dir/dl-$label.out")
  if [ "$(json_field "$result" ok)" = True ]; then
    row_pass ftp-data-link-address "$mode: the FTP program at 127.0.0.1 then gets its download byte-exact" "$(json_field "$result" bytes) bytes"
  else
    row_fail ftp-data-link-address "$mode: the FTP program at 127.0.0.1 then gets its download byte-exact" "$result"
  fi
  e2e_stop_group "$pid"
  e2e_forget "$pid"
}

# Data link and control connection loaded at once, the control read slowly in A: A's main
# receive queue runs low, and B must hold its data-link packets back until it has room again.
step_flow_control() {
  e2e_stop_group "$vsftpd_pid"
  e2e_forget "$vsftpd_pid"
  e2e_wait 15 "port 21 free in B" ftp_not_listening "$NS_B" 21 || { check_fail "vsftpd did not stop"; return 1; }
  local mark mark_a
  mark=$(e2e_lines "$e2e_dir/gw-bob.out")
  mark_a=$(e2e_lines "$e2e_dir/gw-alice.out")
  e2e_start flow-server "${e2e_host_B[@]}" "$PY" "$here/ftp_flow.py" --timeout 30 --deadline 120 serve
  local server_pid=$e2e_last_pid
  e2e_wait 15 "the flow fixture listening in B" ftp_listening "$NS_B" 21 ||
    { check_fail "the flow fixture did not start"; return 1; }
  in_a sysctl -q -w net.ipv4.tcp_rmem="4096 16384 65536" net.ipv4.tcp_wmem="4096 16384 65536"
  local client server skips
  client=$(in_a "$PY" "$here/ftp_flow.py" --timeout 30 --deadline 120 client 2>&1 | tail -n 1)
  in_a sysctl -q -w net.ipv4.tcp_rmem="4096 131072 6291456" net.ipv4.tcp_wmem="4096 16384 4194304"
  e2e_wait 30 "the flow fixture to report" test -s "$e2e_dir/flow-server.out"
  server=$(tail -n 1 "$e2e_dir/flow-server.out")
  echo "  client: $client"
  echo "  server: $server"
  skips=$(tail -n "+$((mark + 1))" "$e2e_dir/gw-bob.out" | grep -cF "SKIP SEND A2A data-link data")
  e2e_log "B held data-link packets back in $skips ticks"
  # grep -c reads to the end: with pipefail an early exit of grep -q would fail the pipe.
  local refused_227
  refused_227=$(tail -n "+$((mark_a + 1))" "$e2e_dir/gw-alice.out" |
    grep -cF "A2AMODEL:FTP 227 refused: a 227 reply without six numbers")
  if [ "$(json_field "$client" ok)" = True ] && [ "$(json_field "$server" ok)" = True ] &&
    [ "$(json_field "$client" host)" = 127.0.0.1 ] && [ "$skips" -gt 0 ]; then
    pass "with A's main receive queue low, B holds data-link packets back ($skips ticks) and both connections arrive byte-exact"
    throughput+=("flow control: $(json_field "$client" data_bytes) data bytes and $(json_field "$client" control_bytes) control bytes in $(json_field "$client" seconds) s")
  else
    check_fail "data-link flow control with a slow control reader in A"
  fi
  # The client reports its byte counts only after it has found the first reply refused.
  if [ "$refused_227" -gt 0 ] && [ -n "$(json_field "$client" data_bytes)" ]; then
    row_pass ftp-bounce "a 227 reply without its port numbers reaches the client as an error reply, with a trace line in A"
  else
    row_fail ftp-bounce "a 227 reply without its port numbers reaches the client as an error reply, with a trace line in A"
  fi
  e2e_stop_group "$server_pid"
  e2e_forget "$server_pid"
}

# The rewriting happens on the side whose program reads the text: the 227 and 229 replies in A,
# PORT and EPRT in B.
step_rewrites_seen() {
  local others
  others=$(grep -hE "make string:(227 ENTERING PASSIVE MODE \(|PORT |EPRT )" "$e2e_dir/gw-alice.out" \
    "$e2e_dir/gw-bob.out" | grep -cvE "(\(|PORT )127,0,0,1,|EPRT \|1\|127\.0\.0\.1\|")
  if grep -qF "A2AMODEL make string:227 ENTERING PASSIVE MODE (127,0,0,1," "$e2e_dir/gw-alice.out" &&
    grep -qF "A2AMODEL make string:229 ENTERING EXTENDED PASSIVE MODE (|||" "$e2e_dir/gw-alice.out" &&
    grep -qF "A2AMODEL: make string:PORT 127,0,0,1," "$e2e_dir/gw-bob.out" &&
    grep -qF "A2AMODEL: make string:EPRT |1|127.0.0.1|" "$e2e_dir/gw-bob.out" &&
    ! grep -qE "make string:(PORT|EPRT)" "$e2e_dir/gw-alice.out" &&
    ! grep -qE "make string:22[79]" "$e2e_dir/gw-bob.out" && [ "$others" -eq 0 ]; then
    row_pass ftp-data-link-address "A rewrites the 227 and 229 replies, B the PORT and EPRT commands, each naming 127.0.0.1"
  else
    row_fail ftp-data-link-address "the rewritten 227, 229, PORT and EPRT texts name 127.0.0.1 on the right side" "$others name another address"
  fi
  if grep -qF ": d-port to localhost=" "$GW_A"/LOG*.log 2>/dev/null &&
    grep -qF ": d-port to localhost=" "$GW_B"/LOG*.log 2>/dev/null; then
    pass "both event logs name the data links they made"
  else
    check_fail "an event log lacks the data-link line"
  fi
}

# Nothing of alice's in flight and nothing unread by bob on their stream.
alice_stream_quiet() {
  local status
  status=$("$skypesim" ctl "$CTL" status | grep '^stream ') || return 1
  grep -qE "alice:[0-9]+ sending 0/0 " <<<"$status" &&
    grep -qE "bob:[0-9]+ sending [0-9]+/[0-9]+ unread 0/0" <<<"$status"
}

# A contact asks B for a data link to another service on B's loopback (a listener of the
# test's own) while a control connection runs. The contact is played by a second messenger
# client of alice's, which writes the request into the stream with the sequence number bob
# expects while alice's gateway is stopped. B must answer NG, log it and never connect. The
# stream cannot be used afterwards (alice's next packet repeats that number): the last step.
step_forged_data_link() {
  if [ -z "$pontractl" ]; then
    row ftp-data-link-port SKIP "a contact's data-link request for a port B did not announce" "no --pontractl"
    e2e_log "no --pontractl: the forged data-link request is not tried"
    return 0
  fi
  local refused_before
  refused_before=$(cat "$GW_A"/LOG*.log "$GW_B"/LOG*.log 2>/dev/null | grep -cF "TCP connection refused (datalink)")
  if [ "$refused_before" -eq 0 ]; then
    row_pass ftp-data-link-port "every data-link request of the transfers before was served (announced ports)"
  else
    row_fail ftp-data-link-port "every data-link request of the transfers before was served (announced ports)" "$refused_before refused"
  fi
  ftp_listening "$NS_B" 21 || start_ftp_service ||
    { row_fail ftp-data-link-port "vsftpd starts again in B"; return 1; }
  local t_ready="$e2e_dir/target.ready" t_go="$e2e_dir/target.go"
  local h_ready="$e2e_dir/hold.ready" h_go="$e2e_dir/hold.go"
  e2e_start forged-target "${e2e_host_B[@]}" "${DL[@]}" --ready "$t_ready" --go "$t_go" --timeout 90 listen
  local target_pid=$e2e_last_pid
  e2e_start forged-hold "${e2e_host_A[@]}" "${DL[@]}" --ready "$h_ready" --go "$h_go" --timeout 90 hold
  local hold_pid=$e2e_last_pid
  if ! e2e_wait 30 "the target service and a control connection" test -s "$t_ready" -a -s "$h_ready"; then
    row_fail ftp-data-link-port "a control connection runs and a service listens in B"
    return 1
  fi
  local target
  target=$(json_field "$(cat "$t_ready")" port)
  e2e_wait 15 "alice's stream quiet" alice_stream_quiet
  kill -STOP "$gw_a"
  local forged=0 last ref hex seq packet mark
  if e2e_wait 15 "alice's last packet read by bob" alice_stream_quiet; then
    last=$(grep -F "skypesim: alice <- ALTER APPLICATION PontraForZev2000 WRITE " "$e2e_dir/skypesim.out" | tail -n 1)
    read -r _ _ _ _ _ _ _ ref hex <<<"$last"
    seq=$("$PY" -c 'import sys; print(int.from_bytes(bytes.fromhex(sys.argv[1][56:64]), "little"))' "$hex")
    packet=$("${DL[@]}" request "$target" $((seq + 1)))
    mark=$(e2e_lines "$e2e_dir/gw-bob.out")
    timeout 20 "$pontractl" api --desktop "$DESK_A" \
      "ALTER APPLICATION PontraForZev2000 WRITE $ref $packet" --wait 1 >"$e2e_dir/forge.out" 2>&1 &&
      forged=1
  fi
  if [ "$forged" -eq 1 ] &&
    e2e_wait 15 "bob's refusal in its event log" grep -qF "TCP connection refused (datalink): localhost port=$target" "$GW_B"/LOG*.log; then
    row_pass ftp-data-link-port "a data-link request for another service on B's loopback is refused and logged" "port $target"
  else
    row_fail ftp-data-link-port "a data-link request for another service on B's loopback is refused and logged" "forged: $forged, see forge.out"
  fi
  if [ "$forged" -eq 1 ] && grep -qF "TCP connect request (d-link): localhost Port=$target connect failed" "$GW_B"/LOG*.log &&
    e2e_log_has "$e2e_dir/gw-bob.out" "$mark" "TCPMANAMGER:data-link port$target refused: not announced by this side"; then
    row_pass ftp-data-link-port "B answers NG because it did not announce the port, with its control connection running"
  else
    row_fail ftp-data-link-port "B answers NG because it did not announce the port, with its control connection running"
  fi
  forged_refusals=$forged
  sleep 1
  touch "$t_go" "$h_go"
  kill -CONT "$gw_a"
  e2e_wait 15 "the target service to report" bash -c "! kill -0 $target_pid 2>/dev/null"
  local accepted
  accepted=$(json_field "$(tail -n 1 "$e2e_dir/forged-target.out")" accepted)
  if [ "$forged" -eq 1 ] && [ "$accepted" = 0 ]; then
    row_pass ftp-data-link-port "the refused request never reaches the service" "0 connections"
  else
    row_fail ftp-data-link-port "the refused request never reaches the service" "${accepted:-no report} connections"
  fi
  e2e_stop_group "$target_pid"
  e2e_forget "$target_pid"
  e2e_stop_group "$hold_pid"
  e2e_forget "$hold_pid"
}

# Last, the contact without a gateway: alice's gateway ends and her own messenger client opens
# the stream, asks for the control connection, then writes $flood data-link requests for ports
# B never announced and as many connect replies B never asked for. B answers each request NG
# and folds the lines: its event log keeps what it held before, with a few lines more.
CONTACT=("$PY" "$here/ftp_contact.py")
no_streams() { [ "$("$skypesim" ctl "$CTL" status | grep -c '^stream ')" = 0 ]; }
step_log_flood() {
  kill -TERM "$gw_a" 2>/dev/null
  if e2e_wait 20 "alice's gateway to end" bash -c "! kill -0 $gw_a 2>/dev/null"; then
    wait "$gw_a"
    local rc=$?
    [ "$rc" -eq 0 ] || check_fail "alice's gateway ended with status $rc when asked to stop"
  fi
  e2e_forget "$gw_a"
  gw_a=""
  e2e_wait 20 "alice's stream gone" no_streams || e2e_log "a stream is still listed before the flood"
  local marker before sent
  marker=$(head -n 1 "$GW_B/LOG0.log" 2>/dev/null)
  before=$(cat "$GW_B"/LOG*.log 2>/dev/null | wc -l)
  sent=$("${CONTACT[@]}" --desktop "$DESK_A" --timeout 120 --deadline 240 flood "$flood" 2>&1 | tail -n 1)
  echo "  contact: $sent"
  local after refusals ignored
  after=$(cat "$GW_B"/LOG*.log 2>/dev/null | wc -l)
  refusals=$(cat "$GW_B"/LOG*.log 2>/dev/null | grep -cF "TCP connection refused (datalink)")
  ignored=$(cat "$GW_B"/LOG*.log 2>/dev/null | grep -cF "TCP connect reply ignored (not requested)")
  if [ "$(json_field "$sent" ok)" = True ]; then
    row_pass ftp-log-flood "every data-link request of the contact's is answered NG" \
      "$(json_field "$sent" refused) of $flood requests and $flood unasked replies in $(json_field "$sent" seconds) s"
  else
    row_fail ftp-log-flood "every data-link request of the contact's is answered NG" "$sent"
  fi
  if [ -n "$marker" ] && cat "$GW_B"/LOG*.log | grep -qxF -- "$marker" && [ $((after - before)) -le 20 ]; then
    row_pass ftp-log-flood "B's event log keeps its first line and grows by a few lines" \
      "$before lines before, $after after ($refusals data-link refusal lines, $ignored ignored-reply lines)"
  else
    row_fail ftp-log-flood "B's event log keeps its first line and grows by a few lines" \
      "$before lines before, $after after ($refusals data-link refusal lines, $ignored ignored-reply lines)"
  fi
  flood_checked=1
}

# After B stopped: the folded lines count every refusal (with the forged request before).
check_log_folds() {
  [ "${flood_checked:-0}" -eq 1 ] || return 0
  local flood_requests=$((flood + ${forged_refusals:-0}))
  local log requests replies
  log=$(cat "$GW_B"/LOG*.log 2>/dev/null)
  requests=$(fold_total "$log" "TCP connection refused (datalink)")
  replies=$(fold_total "$log" "TCP connect reply ignored (not requested)")
  if [ "$requests" -eq "$flood_requests" ] && [ "$replies" -eq "$flood" ]; then
    row_pass ftp-log-flood "the folded lines count every refusal" \
      "$requests data-link requests, $replies replies; $(grep -F "TCP connection refused (datalink)" <<<"$log" | grep -cE ', [0-9]+ more$') folded lines"
  else
    row_fail ftp-log-flood "the folded lines count every refusal" "$requests of $flood_requests requests, $replies of $flood replies"
  fi
}
fold_total() {  # LOG TEXT: lines in full count 1 each, folded ones their count + 1
  grep -F "$2" <<<"$1" | "$PY" -c 'import re,sys
total = 0
for line in sys.stdin:
    m = re.search(r", (\d+) more$", line.rstrip("\r\n"))
    total += int(m.group(1)) if m else 1
print(total)'
}

# ---------------------------------------------------------------- run
make_files >"$e2e_dir/setup.log" 2>&1 || { cat "$e2e_dir/setup.log"; e2e_die "cannot make the test files"; }
write_vsftpd_conf
write_settings "$GW_A" 1
write_settings "$GW_B" 0

# Verbose: the forged step reads the sequence number of alice's last packet from the trace.
e2e_start skypesim "$skypesim" --config "$e2e_dir/skypesim.ini" --control "$CTL" --verbose
e2e_wait 15 "skypesim control socket" test -S "$CTL" || e2e_die "skypesim did not start"
start_ftp_service || e2e_die "vsftpd did not start in $NS_B"
start_gateway gw-bob "$NS_B" "$GW_B" "$DESK_B"
gw_b=$e2e_last_gateway
start_gateway gw-alice "$NS_A" "$GW_A" "$DESK_A"
gw_a=$e2e_last_gateway

e2e_wait 60 "alice attached" e2e_log_has "$e2e_dir/gw-alice.out" 0 "$ATTACHED" || e2e_die "alice's gateway did not attach"
e2e_wait 60 "bob attached" e2e_log_has "$e2e_dir/gw-bob.out" 0 "$ATTACHED" || e2e_die "bob's gateway did not attach"
open_gate || e2e_die "alice's gate did not open (no listener on 21 in $NS_A)"
pass "with FTPAPPLICATION set, alice's side listens on 127.0.0.1:21"
if ftp_not_listening "$NS_A" 2401 && ftp_not_listening "$NS_B" 2401; then
  pass "nobody listens on the CVS port 2401"
else
  check_fail "a gateway listens on 2401 although the application carries FTP"
fi

if [ -z "$only" ]; then
  for mode in pasv port; do
    step_listing "$mode"
    step_download "$mode"
    step_upload "$mode"
    step_two_in_a_row "$mode"
  done
  step_slow_reader
  step_extended_mode epsv
  step_extended_mode eprt
  step_rewrites_seen
  step_data_link_address pasv
  step_data_link_address port
  step_bounce
fi
[ "$only" = forged ] || step_flow_control
[ "$only" = flow ] || step_forged_data_link
[ "$only" = flow ] || step_log_flood

[ -z "$gw_a" ] || e2e_alive "$gw_a" || check_fail "alice's gateway ended during the run"
e2e_alive "$gw_b" || check_fail "bob's gateway ended during the run"
if grep -qF "ENQUE ENTRY_OVER" "$e2e_dir/gw-alice.out" "$e2e_dir/gw-bob.out"; then
  check_fail "a gateway refused a packet with a full queue (ENQUE ENTRY_OVER in its trace)"
else
  pass "no queue-full refusal (ENQUE ENTRY_OVER) in either gateway's trace"
fi
if grep -qF "QUEFULL" "$GW_A"/LOG*.log "$GW_B"/LOG*.log 2>/dev/null; then
  check_fail "a gateway lost data-link data (QUEFULL in its event log)"
else
  pass "no lost data-link data (no QUEFULL line) in either event log"
fi

kill -TERM $gw_a "$gw_b" 2>/dev/null
for pid in $gw_a "$gw_b"; do
  if e2e_wait 20 "gateway $pid to end" bash -c "! kill -0 $pid 2>/dev/null"; then
    wait "$pid"
    rc=$?
    [ "$rc" -eq 0 ] || check_fail "gateway $pid ended with status $rc when asked to stop"
  else
    check_fail "gateway $pid did not end when asked to stop"
  fi
  e2e_forget "$pid"
done
check_log_folds

echo
echo "==== FTP end-to-end results ===="
printf '  %s\n' "${results[@]}"
if [ ${#throughput[@]} -gt 0 ]; then
  echo "==== throughput seen ===="
  printf '  %s\n' "${throughput[@]}"
fi
if [ "$e2e_failed" -eq 0 ]; then e2e_log "all checks passed"; else e2e_log "some checks failed"; fi
exit "$e2e_failed"
