#!/usr/bin/env bash
# cmake --install of the build tree, into a staging folder under /usr (as the package does) and
# to a prefix of the user's own: the files of every program that is built are there and nothing
# else, the units name the prefix installed to, the desktop entry and metainfo validate, and each
# installed program prints its usage, whose options its man page covers.
#
# usage: installed_tree_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.sh"
source "$here/tree.sh"
build=${1:?usage: $0 BUILD_DIR}
e2e_init

read -ra installed <"$build/packaging/installed-programs.txt"
e2e_log "installed by this build: ${installed[*]}"
# A program built in src/ or tools/ must be installed.
for p in "${PKG_PROGRAMS[@]}"; do
  if [ -n "$(find "$build/src" "$build/tools" -type f -name "$p" -perm -u+x 2>/dev/null)" ] &&
    ! pkg_has "$p" "${installed[@]}"; then
    e2e_fail "$p is built but not installed"
  fi
done

# (DESTDIR, prefix, where the files land, the units' folder, what ExecStart names)
stage=$e2e_dir/stage
home_prefix=$e2e_dir/home/.local
cases=(
  "$stage|/usr|$stage/usr|lib/systemd/user|/usr/bin"
  "|$home_prefix|$home_prefix|share/systemd/user|$home_prefix/bin"
)
for c in "${cases[@]}"; do
  IFS='|' read -r destdir prefix root unitdir bindir <<<"$c"
  e2e_log "install to prefix $prefix${destdir:+ under $destdir}"
  if ! DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" >"$e2e_dir/install.log" 2>&1; then
    e2e_fail "cmake --install failed: $(tail -5 "$e2e_dir/install.log")"
    continue
  fi
  pkg_check_tree "$root" "$unitdir" "$bindir" "${installed[@]}"
done

for p in "${installed[@]}"; do
  pkg_help "$home_prefix/bin/$p" "$e2e_dir/$p.help" || continue
  e2e_log "$p --help: $(head -1 "$e2e_dir/$p.help")"
  pkg_check_options "$p" "$(cat "$e2e_dir/$p.help")" "$home_prefix/share/man/man1/$p.1.gz"
done
[ "$e2e_failed" -eq 0 ] && e2e_log "PASS"
