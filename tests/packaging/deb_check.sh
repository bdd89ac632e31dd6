#!/usr/bin/env bash
# The Debian package as a user gets it: lintian finds no error, its dependencies come from
# dpkg-shlibdeps, and unpacked into a throwaway root (dpkg -x) it holds every file of the
# programs its build made, and each program prints its usage from there.
#
# usage: deb_check.sh PACKAGE_BUILD_DIR DEB
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.sh"
source "$here/tree.sh"
build=${1:?usage: $0 PACKAGE_BUILD_DIR DEB}
deb=${2:?usage: $0 PACKAGE_BUILD_DIR DEB}
[ -f "$deb" ] || e2e_die "no package $deb"
e2e_init

e2e_log "lintian $(basename "$deb")"
lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges'
[ "${PIPESTATUS[0]}" -eq 0 ] || e2e_fail "lintian reports errors"

depends=$(dpkg-deb -f "$deb" Depends)
e2e_log "Depends: $depends"
[[ $depends == *libc6* && $depends == *libstdc++6* ]] ||
  e2e_fail "the dependencies do not come from dpkg-shlibdeps: '$depends'"

root=$e2e_dir/root
dpkg -x "$deb" "$root" || e2e_die "dpkg -x failed"
read -ra installed <"$build/packaging/installed-programs.txt"
e2e_log "programs of this package: ${installed[*]}"
pkg_check_tree "$root/usr" lib/systemd/user /usr/bin "${installed[@]}"
# Nothing outside /usr.
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || e2e_fail "the package installs outside /usr: $outside"

for p in "${installed[@]}"; do
  pkg_help "$root/usr/bin/$p" "$e2e_dir/$p.help" || continue
  e2e_log "$p --help from the unpacked package: $(head -1 "$e2e_dir/$p.help")"
  pkg_check_options "$p" "$(cat "$e2e_dir/$p.help")" "$root/usr/share/man/man1/$p.1.gz"
done
[ "$e2e_failed" -eq 0 ] && e2e_log "PASS"
