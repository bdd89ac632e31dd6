#!/usr/bin/env bash
# The systemd user units as installed: systemd-analyze verify passes on the gateway with each
# messenger that is built enabled as its pontra-messenger.service, and without one it says to
# enable one; each unit restarts on failure within a limit, takes --config from its environment
# file, and is sandboxed (systemd-analyze security rates each 5.0 or better).
#
# usage: units_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.sh"
source "$here/tree.sh"
build=${1:?usage: $0 BUILD_DIR}
e2e_init

read -ra installed <"$build/packaging/installed-programs.txt"
inst=$e2e_dir/prefix
cmake --install "$build" --prefix "$inst" >"$e2e_dir/install.log" 2>&1 ||
  e2e_die "cmake --install failed: $(tail -5 "$e2e_dir/install.log")"
unitdir=$inst/share/systemd/user
export XDG_RUNTIME_DIR=$e2e_dir/run
# verify looks up each unit's Documentation= page.
export MANPATH=$inst/share/man:
mkdir -m 700 "$XDG_RUNTIME_DIR"

services=() messengers=()
for s in "${PKG_SERVICES[@]}"; do
  if pkg_has "$s" "${installed[@]}"; then
    services+=("$s")
    [ "$s" != pontra-headless ] && messengers+=("$s")
  else
    e2e_log "not built here, so not verified: $s.service"
  fi
done
[ ${#messengers[@]} -gt 0 ] || e2e_die "no messenger unit is installed"

# verify NAME ALIAS UNIT...: systemd-analyze verify in a folder of its own, where ALIAS (if not
# empty) is enabled as pontra-messenger.service; passes only without a word on stderr.
verify() {
  local name=$1 alias=$2
  shift 2
  local dir=$e2e_dir/$name u
  mkdir -p "$dir"
  for u in "${services[@]}"; do ln -sf "$unitdir/$u.service" "$dir/$u.service"; done
  if [ -n "$alias" ]; then
    ln -sf "$unitdir/$alias.service" "$dir/pontra-messenger.service"
  else
    ln -sf "$unitdir/pontra-messenger.service" "$dir/pontra-messenger.service"
  fi
  local paths=()
  for u in "$@"; do paths+=("$dir/$u.service"); done
  (cd "$dir" && systemd-analyze --user verify "${paths[@]}") >"$dir/out" 2>&1
}

for m in "${messengers[@]}"; do
  units=("$m")
  pkg_has pontra-headless "${services[@]}" && units=(pontra-headless "$m")
  if verify "with-$m" "$m" "${units[@]}" && [ ! -s "$e2e_dir/with-$m/out" ]; then
    e2e_log "verified: ${units[*]} (messenger $m)"
  else
    e2e_fail "systemd-analyze verify ${units[*]} (messenger $m): $(cat "$e2e_dir/with-$m/out")"
  fi
done
if pkg_has pontra-headless "${services[@]}"; then
  verify without-messenger "" pontra-headless
  if grep -q 'systemctl --user enable --now xmppmessenger.service' "$e2e_dir/without-messenger/out"; then
    e2e_log "without a messenger: $(cat "$e2e_dir/without-messenger/out")"
  else
    e2e_fail "verify without a messenger does not say to enable one: $(cat "$e2e_dir/without-messenger/out")"
  fi
fi

# Each unit's exposure as systemd-analyze security rates it, 0 (locked down) to 10.
for u in "${services[@]}" pontra-messenger; do
  [ -f "$unitdir/$u.service" ] || continue
  rating=$( (cd "$unitdir" && systemd-analyze security --user --offline=true "$u.service") 2>&1 |
    sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [ -n "$rating" ] && awk -v r="$rating" 'BEGIN { exit !(r <= 5.0) }'; then
    e2e_log "security: $u.service $rating"
  else
    e2e_fail "security: $u.service rated '${rating:-no rating}' (over 5.0)"
  fi
done

# The settings verify does not judge: (unit, line that must be there).
checks=()
for s in "${services[@]}"; do
  checks+=("$s|Restart=on-failure" "$s|StartLimitBurst=5" "$s|StartLimitIntervalSec=10min"
    "$s|RestartPreventExitStatus=2" "$s|EnvironmentFile=-%E/pontra/$s.env")
  [ "$s" = pontra-headless ] &&
    checks+=("$s|Requires=pontra-messenger.service" "$s|After=pontra-messenger.service")
  [ "$s" != pontra-headless ] && checks+=("$s|Alias=pontra-messenger.service")
done
for c in "${checks[@]}"; do
  IFS='|' read -r s line <<<"$c"
  grep -qxF -- "$line" "$unitdir/$s.service" || e2e_fail "$s.service lacks $line"
done
for s in "${services[@]}"; do
  var=$(sed -n 's/^ExecStart=[^ ]* --config \${\([A-Z_]*\)}.*/\1/p' "$unitdir/$s.service")
  [ -n "$var" ] && grep -q "^Environment=$var=%E/pontra" "$unitdir/$s.service" ||
    e2e_fail "$s.service does not pass --config from a variable with a default"
done
[ "$e2e_failed" -eq 0 ] && e2e_log "PASS: ${services[*]}"
