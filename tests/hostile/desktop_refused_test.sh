#!/usr/bin/env bash
# A desktop directory with the wrong owner or mode is refused by every program that opens the
# bus, with a clear message and a failing status, and nothing is left in it. A missing one is
# made private (0700). No namespaces. As root the other user's directory is made for the test;
# without root it is one that already belongs to someone else (the root directory).
#
# usage: desktop_refused_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM
#          [--pontractl PONTRACTL] [--pontra PONTRA] [--results DIR]
set -uo pipefail
fault_section=hostile
fault_test=desktop-refused
fault_makes_hosts=0
# shellcheck source=../faults/faults_lib.sh
. "$(dirname "$0")/../faults/faults_lib.sh"
OTHER=nobody

e2e_init
if [ "$(id -u)" -eq 0 ]; then
  id "$OTHER" >/dev/null 2>&1 || fault_skipped "no user $OTHER to own a directory"
  other_uid=$(id -u "$OTHER")
  foreign=""
else
  foreign=/
  other_uid=$(stat -c %u "$foreign")
  [ "$other_uid" != "$(id -u)" ] && [ ! -w "$foreign" ] ||
    fault_skipped "no directory of another user to try (/ is this user's own or writable)"
fi
base="$e2e_dir/desks"
mkdir -p "$base"

# make_case NAME: the desktop path of case NAME, made as the case wants it.
make_case() {
  local d="$base/$1"
  if [ "$1" = other-owner ] && [ -n "$foreign" ]; then
    echo "$foreign"
    return
  fi
  case $1 in
    mode-0777) install -d -m 777 "$d" ;;
    mode-0770) install -d -m 770 "$d" ;;
    mode-0702) install -d -m 702 "$d" ;;
    other-owner) install -d -m 700 -o "$OTHER" "$d" ;;
    plain-file) : >"$d" ;;
    symlink) install -d -m 700 "$d.target" && ln -s "$d.target" "$d" ;;
  esac
  echo "$d"
}
declare -A expect=(
  [mode-0777]="is writable by group or others (mode 0777)"
  [mode-0770]="is writable by group or others (mode 0770)"
  [mode-0702]="is writable by group or others (mode 0702)"
  [other-owner]="belongs to uid $other_uid, not to this user"
  [plain-file]="is not a directory"
  [symlink]="is a symbolic link, not a directory"
)
declare -A label=(
  [mode-0777]="mode 0777"
  [mode-0770]="mode 0770 (group-writable)"
  [mode-0702]="mode 0702 (writable by others)"
  [other-owner]="owned by another user"
  [plain-file]="a plain file"
  [symlink]="a symbolic link to a private directory"
)

# run_program PROGRAM DESK FOLDER: runs PROGRAM against DESK; stderr in $e2e_dir/err.
run_program() {
  local program=$1 desk=$2 folder=$3
  case $program in
    pontra-headless) timeout 20 "$gateway" --config "$folder" --desktop "$desk" --quit-after 1 ;;
    skypesim)
      printf '[user alice]\ndesktop = %s\n' "$desk" >"$folder/sim.ini"
      timeout 20 "$skypesim" --config "$folder/sim.ini"
      ;;
    pontractl) timeout 20 "$pontractl" open --desktop "$desk" ;;
    pontra)
      QB_DESKTOP="$desk" QT_QPA_PLATFORM=offscreen PONTRA_MESSAGEBOX=stderr \
        XDG_RUNTIME_DIR="$folder" timeout 20 "$pontra" --config "$folder" -X473
      ;;
  esac
}

programs=(pontra-headless skypesim)
[ -x "$pontractl" ] && programs+=(pontractl)
[ -x "$pontra" ] && programs+=(pontra)
for program in "${programs[@]}"; do
  folder="$e2e_dir/work-$program"
  mkdir -p "$folder"
  chmod 700 "$folder"
  printf '[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\n' >"$folder/PontraForCVS.ini"
  for name in mode-0777 mode-0770 mode-0702 other-owner plain-file symlink; do
    rm -rf "${base:?}/$name" "${base:?}/$name.target"
    desk=$(make_case "$name")
    run_program "$program" "$desk" "$folder" >"$e2e_dir/out" 2>"$e2e_dir/err" </dev/null
    rc=$?
    left=""
    # Another user's own directory holds what it holds; this user cannot write there anyway.
    [ -d "$desk" ] && [ "$desk" != "$foreign" ] && left=$(find "$desk/" -mindepth 1 | head -n 3)
    [ -d "$desk.target" ] && left+=$(find "$desk.target/" -mindepth 1 | head -n 3)
    check="$program refuses a desktop that is ${label[$name]}"
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && grep -qF -- "${expect[$name]}" "$e2e_dir/err" &&
      [ -z "$left" ]; then
      fault_pass "$check" "status $rc: $(grep -F -m1 -- "${expect[$name]}" "$e2e_dir/err" | sed "s|$base/||g" | cut -c 1-200)"
    else
      fault_check_fail "$check" "status $rc, left: ${left:-nothing}, stderr: $(head -c 300 "$e2e_dir/err")"
    fi
  done
done

# A missing desktop is made, private to the user.
desk="$base/missing/desk"
mkdir -p "$base/missing"
run_program pontra-headless "$desk" "$e2e_dir/work-pontra-headless" >/dev/null 2>"$e2e_dir/err"
rc=$?
mode=$(stat -c %a "$desk" 2>/dev/null)
if [ "$rc" -eq 0 ] && [ "$mode" = 700 ] && [ "$(stat -c %u "$desk")" = "$(id -u)" ]; then
  fault_pass "a missing desktop is made with mode 0700 and used" "status $rc, mode $mode"
else
  fault_check_fail "a missing desktop is made with mode 0700 and used" \
    "status $rc, mode ${mode:-none}, stderr: $(head -c 300 "$e2e_dir/err")"
fi
fault_finish
