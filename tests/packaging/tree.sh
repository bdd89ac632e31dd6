# shellcheck shell=bash
# Checks of an installed tree, shared by the install test and the package check. Source it after
# tests/e2e/lib.sh; failures go through e2e_fail.

PKG_PROGRAMS=(pontra pontra-headless pontractl skypesim xmppmessenger)
PKG_SERVICES=(pontra-headless skypesim xmppmessenger)
PKG_APP_ID=com.quilbrook.pontra

pkg_has() {
  local item=$1
  shift
  local x
  for x in "$@"; do [ "$x" = "$item" ] && return 0; done
  return 1
}

# pkg_expected_files UNITDIR INSTALLED...: every file the prefix must hold, relative to it.
pkg_expected_files() {
  local unitdir=$1
  shift
  local p s
  for p in "$@"; do
    echo "bin/$p"
    echo "share/man/man1/$p.1.gz"
  done
  for s in "${PKG_SERVICES[@]}"; do
    pkg_has "$s" "$@" || continue
    echo "$unitdir/$s.service"
    echo "share/doc/pontra/examples/$s.env"
  done
  pkg_has pontra-headless "$@" && echo "$unitdir/pontra-messenger.service"
  pkg_has skypesim "$@" && echo "share/doc/pontra/examples/skypesim.ini"
  echo "share/doc/pontra/copyright"
  echo "share/doc/pontra/changelog.Debian.gz"
  # The English texts: the event log's catalogue, and the windows' translation.
  echo "share/locale/en/LC_MESSAGES/pontra.mo"
  if pkg_has pontra "$@"; then
    echo "share/pontra/translations/pontra_en.qm"
    echo "share/applications/$PKG_APP_ID.desktop"
    echo "share/metainfo/$PKG_APP_ID.metainfo.xml"
    echo "share/icons/hicolor/128x128/apps/$PKG_APP_ID.png"
    echo "share/icons/hicolor/scalable/apps/$PKG_APP_ID.svg"
  fi
}

# A compressed page without file name or time stamp, that man renders without a warning.
pkg_check_man_gz() {
  local gz=$1 header
  header=$(od -An -tx1 -N8 "$gz" | tr -d ' \n')
  # id 1f8b, deflate 08, flags without FNAME (08), mtime 0
  if [[ ! $header =~ ^1f8b08[0-9a-f]{2}00000000$ ]] || (((0x${header:6:2} & 0x08) != 0)); then
    e2e_fail "${gz##*/}: not compressed with gzip -n (header $header)"
  fi
  local warnings
  warnings=$(MANWIDTH=80 man --warnings -l "$gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || e2e_fail "${gz##*/}: man warns: $warnings"
}

pkg_check_icons() {
  local root=$1 size
  # PNG: width and height are the first two words of the IHDR chunk.
  size=$(od -An -tu1 -j16 -N8 "$root/share/icons/hicolor/128x128/apps/$PKG_APP_ID.png" |
    awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  [ "$size" = "128x128" ] || e2e_fail "the 128 px icon is $size"
  local svg="$root/share/icons/hicolor/scalable/apps/$PKG_APP_ID.svg" box
  box=$(xmllint --xpath 'string(/*[local-name()="svg"]/@viewBox)' "$svg" 2>&1) ||
    e2e_fail "the scalable icon is not an SVG document: $box"
  [ -n "$box" ] || e2e_fail "the scalable icon has no viewBox"
}

# The desktop entry and the metainfo pass their validators and agree with what is installed.
pkg_check_desktop() {
  local root=$1
  shift
  local desktop="$root/share/applications/$PKG_APP_ID.desktop" out
  out=$(desktop-file-validate "$desktop" 2>&1) || e2e_fail "desktop-file-validate: $out"
  [ -z "$out" ] || e2e_fail "desktop-file-validate: $out"
  local icon exec
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
  [ "$icon" = "$PKG_APP_ID" ] || e2e_fail "desktop entry names icon '$icon'"
  pkg_has "$exec" "$@" || e2e_fail "desktop entry runs '$exec', which is not installed"

  local metainfo="$root/share/metainfo/$PKG_APP_ID.metainfo.xml" binaries
  out=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1) ||
    e2e_fail "appstreamcli validate: $out"
  binaries=$(xmllint --xpath '//provides/binary/text()' "$metainfo" 2>/dev/null | sort | xargs)
  [ "$binaries" = "$(printf '%s\n' "$@" | sort | xargs)" ] ||
    e2e_fail "metainfo provides '$binaries', installed are '$*'"
  [ "$(xmllint --xpath 'string(//launchable)' "$metainfo")" = "$PKG_APP_ID.desktop" ] ||
    e2e_fail "metainfo does not launch $PKG_APP_ID.desktop"
  [ "$(xmllint --xpath 'string(//project_license)' "$metainfo")" = "GPL-3.0-or-later" ] ||
    e2e_fail "metainfo's project_license is not GPL-3.0-or-later"
}

# pkg_check_tree ROOT UNITDIR BINDIR INSTALLED...: ROOT is the installed prefix as found on disk,
# UNITDIR the units' folder below it, BINDIR the folder the units must name in ExecStart.
pkg_check_tree() {
  local root=$1 unitdir=$2 bindir=$3
  shift 3
  local p
  for p in "${PKG_PROGRAMS[@]}"; do
    pkg_has "$p" "$@" || e2e_log "not built here, so not installed (reported, not checked): $p"
  done
  local expected actual
  expected=$(pkg_expected_files "$unitdir" "$@" | sort)
  actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
  if [ "$expected" != "$actual" ]; then
    e2e_fail "the installed files differ from the plan (< missing, > not planned):"
    diff <(echo "$expected") <(echo "$actual") | grep '^[<>]'
  fi
  for p in "$@"; do
    [ -x "$root/bin/$p" ] || e2e_fail "bin/$p is not executable"
    [ -f "$root/share/man/man1/$p.1.gz" ] && pkg_check_man_gz "$root/share/man/man1/$p.1.gz"
  done
  local s exec
  for s in "${PKG_SERVICES[@]}"; do
    pkg_has "$s" "$@" && [ -f "$root/$unitdir/$s.service" ] || continue
    exec=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/$unitdir/$s.service")
    [ "$exec" = "$bindir/$s" ] || e2e_fail "$s.service starts '$exec', not $bindir/$s"
  done
  pkg_check_copyright "$root/share/doc/pontra/copyright"
  pkg_has pontra "$@" && pkg_check_languages "$root"
  if pkg_has pontra "$@" && [ -f "$root/share/applications/$PKG_APP_ID.desktop" ]; then
    pkg_check_icons "$root"
    pkg_check_desktop "$root" "$@"
  fi
}

# The licence travels with the program: a machine-readable copyright file whose every Files
# paragraph names a licence that it spells out in a paragraph of its own, the program's files
# under GPL-3.0-or-later, and the full text pointed to where Debian keeps it.
pkg_check_copyright() {
  local file=$1 out
  out=$(python3 - "$file" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
paragraphs = [p for p in re.split(r"\n\s*\n", text) if p.strip()]
def fields(p):
    found = {}
    for line in p.splitlines():
        m = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
        if m:
            found[m.group(1)] = m.group(2)
    return found
problems = []
if not paragraphs[0].startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"):
    problems.append("the first paragraph is not a DEP-5 header")
files = [fields(p) for p in paragraphs if fields(p).get("Files")]
spelled = {fields(p)["License"].strip() for p in paragraphs
           if "Files" not in fields(p) and "License" in fields(p) and len(p.splitlines()) > 1}
for f in files:
    if not f.get("License"):
        problems.append("Files: %s has no License" % f["Files"])
    elif f["License"] not in spelled:
        problems.append("licence %s is not spelled out" % f["License"])
    if not f.get("Copyright"):
        problems.append("Files: %s has no Copyright" % f["Files"])
star = [f for f in files if f["Files"].strip() == "*"]
if not star or star[0].get("License") != "GPL-3.0-or-later":
    problems.append("Files: * is not GPL-3.0-or-later")
if "/usr/share/common-licenses/GPL-3" not in text:
    problems.append("the GPL's text is not pointed to")
if re.search(r"all rights (are )?reserved", text, re.I):
    problems.append("it still says all rights reserved")
print("; ".join(problems))
PY
  )
  [ -z "$out" ] || e2e_fail "copyright: $out"
}

# The installed program finds its translations beside it: under a German locale its first
# message box (a desktop it must refuse) is English, under a Japanese one the sources' Japanese.
pkg_check_languages() {
  local root=$1 scratch out language expected
  scratch=$(mktemp -d "$e2e_dir/languages.XXXXXX")
  mkdir -m 700 "$scratch/run"
  : >"$scratch/not-a-folder"
  for language in de ja; do
    expected="The desktop folder cannot be used."
    [ "$language" = ja ] && expected="デスクトップのフォルダを使用できません。"
    out=$(env -i PATH=/usr/bin:/bin HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" LANG=C.UTF-8 \
      LANGUAGE=$language QT_QPA_PLATFORM=offscreen PONTRA_MESSAGEBOX=stderr \
      QB_DESKTOP="$scratch/not-a-folder" timeout 10 "$root/bin/pontra" 2>&1 </dev/null)
    grep -qF "$expected" <<<"$out" ||
      e2e_fail "pontra under LANGUAGE=$language does not say '$expected': $(head -c 300 <<<"$out")"
  done
}

# pkg_help PROGRAM OUT: runs PROGRAM --help with a scratch home and no display; the usage must
# be on standard output (kept in OUT) and the status 0.
pkg_help() {
  local program=$1 out=$2 name scratch rc
  name=${program##*/}
  scratch=$(mktemp -d "$e2e_dir/help-$name.XXXXXX")
  mkdir -m 700 "$scratch/run"
  env -i PATH=/usr/bin:/bin HOME="$scratch" XDG_RUNTIME_DIR="$scratch/run" LANG=C.UTF-8 \
    timeout 10 "$program" --help >"$out" 2>"$scratch/err" </dev/null
  rc=$?
  if [ "$rc" -ne 0 ] || ! grep -qi usage "$out" || ! grep -qF "$name" "$out"; then
    e2e_fail "$name --help: status $rc, no usage on standard output" \
      "(stderr: $(head -c 300 "$scratch/err" | tr '\n' ' '))"
    return 1
  fi
}

# pkg_check_options NAME HELP_TEXT PAGE: every option the help names is in the man page.
pkg_check_options() {
  local name=$1 help=$2 page=$3 text option
  text=$(MANWIDTH=200 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null)
  for option in $(grep -oE '(^|[][ |,(])--?[A-Za-z][A-Za-z0-9-]*' <<<"$help" |
    sed 's/^[^-]*//' | sort -u); do
    grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|$)" <<<"$text" ||
      e2e_fail "$name: option $option of --help is not in its man page"
  done
}
