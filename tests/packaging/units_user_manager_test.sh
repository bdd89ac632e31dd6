#!/usr/bin/env bash
# The units under the user's running systemd manager: starting the gateway pulls in its
# messenger (skypesim) and the gateway attaches to it; a killed gateway is started again; a
# stopped one ends with status 0; bad arguments (status 2) are not retried. The units run under
# names of this run from the manager's runtime folder, with environment files of this run, so
# the user's own units, settings and desktop are not touched. Skips where no manager can run.
#
# usage: units_user_manager_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.sh"
source "$here/tree.sh"
build=${1:?usage: $0 BUILD_DIR}

[ -d /run/systemd/system ] ||
  e2e_skip "this machine was not booted with systemd (no /run/systemd/system), so no user" \
    "manager can run here; packaging.units checks the units with systemd-analyze verify"
read -ra installed <"$build/packaging/installed-programs.txt"
for p in pontra-headless skypesim; do
  pkg_has "$p" "${installed[@]}" || e2e_skip "$p is not built here"
done
systemctl --user show-environment >/dev/null 2>&1 ||
  e2e_skip "no user manager answers systemctl --user:" \
    "$(systemctl --user show-environment 2>&1 | head -1)"
e2e_init

inst=$e2e_dir/prefix
cmake --install "$build" --prefix "$inst" >"$e2e_dir/install.log" 2>&1 ||
  e2e_die "cmake --install failed: $(tail -5 "$e2e_dir/install.log")"
units=$inst/share/systemd/user
rundir=${XDG_RUNTIME_DIR:?}/systemd/user
tag=pontra-test-$$-$RANDOM
gw=$tag-gateway.service
msg=$tag-skypesim.service

manager_cleanup() {
  systemctl --user stop "$gw" "$msg" >/dev/null 2>&1
  systemctl --user reset-failed "$gw" "$msg" >/dev/null 2>&1
  rm -rf -- "${rundir:?}/$gw" "$rundir/$gw.d" "$rundir/${msg:?}" "$rundir/$msg.d" \
    "$rundir/$tag-messenger.service"
  systemctl --user daemon-reload
}
trap 'rc=$?; manager_cleanup; (exit $rc); e2e_cleanup' EXIT

# The installed units under this run's names; enabling the messenger is its alias link.
mkdir -p "$rundir" "$rundir/$gw.d" "$rundir/$msg.d"
sed "s/pontra-messenger\.service/$tag-messenger.service/g" "$units/pontra-headless.service" \
  >"$rundir/$gw"
sed "s/pontra-messenger\.service/$tag-messenger.service/g" "$units/skypesim.service" \
  >"$rundir/$msg"
ln -s "$rundir/$msg" "$rundir/$tag-messenger.service"
# The run's folder lies in /tmp: the sandbox's private /tmp would hide it.
for u in "$gw" "$msg"; do
  printf '[Service]\nEnvironmentFile=\nEnvironmentFile=%s/%s.env\nPrivateTmp=no\nReadWritePaths=%s\n' \
    "$e2e_dir" "$u" "$e2e_dir" >"$rundir/$u.d/test.conf"
done

DESK_A=$e2e_dir/desk-a DESK_B=$e2e_dir/desk-b e2e_messenger_config "$e2e_dir/sim.ini"
mkdir -p "$e2e_dir/gw"
printf '[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\n[CLIENT]\nAUTOCONNECT=1\nAUTOCONNECTUSER=bob\n' \
  >"$e2e_dir/gw/PontraForCVS.ini"
sock=$e2e_dir/sim.sock
printf 'SKYPESIM_CONFIG=%s\nSKYPESIM_OPTIONS=--control %s\n' "$e2e_dir/sim.ini" "$sock" \
  >"$e2e_dir/$msg.env"
gateway_env() {
  printf 'PONTRA_CONFIG=%s\nQB_DESKTOP=%s\nPONTRA_OPTIONS=%s\n' "$e2e_dir/gw" \
    "$e2e_dir/desk-a" "$1" >"$e2e_dir/$gw.env"
}
gateway_env -X473
systemctl --user daemon-reload || e2e_die "daemon-reload failed"

prop() { systemctl --user show -p "$2" --value "$1"; }
active() { [ "$(prop "$1" ActiveState)" = active ]; }
attached() { "$inst/bin/skypesim" ctl "$sock" status | grep -q '^user alice .* clients [1-9]'; }
restarted() { active "$gw" && [ "$(prop "$gw" NRestarts)" -ge 1 ]; }

systemctl --user start "$gw" || e2e_fail "start $gw failed"
e2e_wait 10 "the messenger unit to be pulled in" active "$msg" || e2e_fail "$msg not active"
e2e_wait 10 "the gateway unit" active "$gw" || e2e_fail "$gw not active"
e2e_wait 20 "the gateway to attach to the messenger" attached ||
  e2e_fail "the gateway did not attach: $("$inst/bin/skypesim" ctl "$sock" status)"

systemctl --user kill -s KILL "$gw"
e2e_wait 20 "the killed gateway to be started again" restarted ||
  e2e_fail "not restarted after SIGKILL: $(prop "$gw" ActiveState) $(prop "$gw" NRestarts)"

systemctl --user stop "$gw"
[ "$(prop "$gw" ExecMainStatus)" = 0 ] && [ "$(prop "$gw" Result)" = success ] ||
  e2e_fail "stopped gateway: status $(prop "$gw" ExecMainStatus), result $(prop "$gw" Result)"

gateway_env --no-such-option
systemctl --user reset-failed "$gw" >/dev/null 2>&1
systemctl --user start "$gw"
e2e_wait 10 "the gateway with a bad argument to fail" \
  test "$(prop "$gw" ActiveState)" = failed || e2e_fail "bad argument: $(prop "$gw" ActiveState)"
[ "$(prop "$gw" ExecMainStatus)" = 2 ] && [ "$(prop "$gw" NRestarts)" = 0 ] ||
  e2e_fail "bad argument: status $(prop "$gw" ExecMainStatus), restarts $(prop "$gw" NRestarts)"
[ "$e2e_failed" -eq 0 ] && e2e_log "PASS"
