#!/usr/bin/env bash
# Every program's man page, built or not: groff and man render it without a warning, its NAME
# line gives mandb a whatis entry for the program, and the pages it refers to among ours exist.
#
# usage: man_pages_test.sh MAN_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/lib.sh"
source "$here/tree.sh"
dir=${1:?usage: $0 MAN_DIR}
e2e_init

for p in "${PKG_PROGRAMS[@]}"; do
  page=$dir/$p.1
  if [ ! -f "$page" ]; then
    e2e_fail "no man page for $p"
    continue
  fi
  out=$(groff -ww -man -z "$page" 2>&1)
  [ -z "$out" ] || e2e_fail "$p.1: groff warns: $out"
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || e2e_fail "$p.1: man warns: $out"
  whatis=$(lexgrog "$page" 2>&1)
  [[ $whatis == *": \"$p - "* ]] || e2e_fail "$p.1: no whatis entry for $p ($whatis)"
  grep -q "^\.TH ${p^^} 1 " <(sed 's/\\-/-/g' "$page") || e2e_fail "$p.1: .TH does not name ${p^^} 1"
  for ref in $(sed -n 's/^\.BR \([a-z\\-]*\) (1).*/\1/p' "$page" | sed 's/\\-/-/g'); do
    if pkg_has "$ref" "${PKG_PROGRAMS[@]}" || [ "$ref" = cvs ] || [ "$ref" = systemctl ]; then
      continue
    fi
    e2e_fail "$p.1 refers to $ref(1), which is none of ours"
  done
done
[ "$e2e_failed" -eq 0 ] && e2e_log "PASS: ${PKG_PROGRAMS[*]}"
