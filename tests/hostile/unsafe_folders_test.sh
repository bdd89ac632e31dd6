#!/usr/bin/env bash
# Settings and event-log folders that someone else could change are refused before anything is
# read from or written to them, with one line and status 1: a symbolic link in the folder's
# place (to another user's folder or to one's own), an open mode, another owner, another user's
# folder above it. A log file or log state that is a link is not written through. The folders
# above the desktop are checked the same way, and a refusal there names the variable that avoids
# the fallback. A mode in the settings that is neither 0 nor 1 is server mode, said with a trace
# line. No namespaces; the programs run with a home of the test's own. As root another user
# (nobody) owns what the cases need; without root those cases are skipped.
#
# usage: unsafe_folders_test.sh --gateway PONTRA_HEADLESS --skypesim SKYPESIM [--pontra PONTRA]
#          [--results DIR]
set -uo pipefail
fault_section=hostile
fault_test=unsafe-folders
fault_makes_hosts=0
# shellcheck source=../faults/faults_lib.sh
. "$(dirname "$0")/../faults/faults_lib.sh"
OTHER=nobody

e2e_init
other=""
if [ "$(id -u)" -eq 0 ] && id "$OTHER" >/dev/null 2>&1; then other=$OTHER; fi
home="$e2e_dir/home"
theirs="$e2e_dir/theirs"
uid=$(id -u)

# fresh: an empty home of this user, its notes, and a folder of the other user with settings
# that would make this side a client.
fresh() {
  rm -rf "$home" "$theirs" "$e2e_dir/tmp"
  install -d -m 700 "$home" "$home/run" "$home/notes"
  printf 'my notes\n' >"$home/notes/notes.txt"
  install -d -m 755 "$theirs"
  printf '[SYSTEM]\nAPPMODE=1\nEVENTLOG=1\n' >"$theirs/PontraForCVS.ini"
  [ -z "$other" ] || chown -R "$OTHER" "$theirs"
}

# run PROGRAM [VAR=VALUE...]: PROGRAM (pontra-headless or pontra) in the test's home, with
# XDG_RUNTIME_DIR in it unless a VAR says otherwise; status in $rc, stderr in $e2e_dir/err.
run() {
  local program=$1
  shift
  local base=(env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="$home/run" "$@")
  case $program in
    pontra-headless) "${base[@]}" timeout 20 "$gateway" -X473 --quit-after 1 ;;
    # The window has no --quit-after: it is refused before it would wait for anything.
    pontra) "${base[@]}" QT_QPA_PLATFORM=offscreen PONTRA_MESSAGEBOX=stderr timeout 20 "$pontra" -X473 ;;
  esac >"$e2e_dir/out" 2>"$e2e_dir/err" </dev/null
  rc=$?
}

# refused CHECK PROGRAM TEXT: passes when PROGRAM ended with status 1 and said TEXT in the line
# that begins with its name.
refused() {
  local check=$1 program=$2 text=$3 line
  line=$(grep -F -m1 -- "$program: " "$e2e_dir/err")
  if [ "$rc" -eq 1 ] && [[ $line == *"$text"* ]]; then
    fault_pass "$check" "status 1: ${line//$e2e_dir\//}"
  else
    fault_check_fail "$check" "status $rc, stderr: $(head -c 400 "$e2e_dir/err")"
  fi
}

# untouched CHECK: the notes and the other user's folder hold what they held.
untouched() {
  if [ "$(cat "$home/notes/notes.txt")" = "my notes" ] && [ ! -e "$theirs/LOG0.log" ]; then
    return 0
  fi
  fault_check_fail "$1: nothing was written through" "notes: $(head -c 100 "$home/notes/notes.txt")"
  return 1
}

settings="$home/.config/pontra"
state="$home/.local/state/pontra"
programs=(pontra-headless)
[ -x "$pontra" ] && programs+=(pontra)

for program in "${programs[@]}"; do
  fresh
  mkdir -p "$home/.config"
  install -d -m 700 "$home/mine"
  ln -s "$home/mine" "$settings"
  run "$program"
  refused "$program refuses a settings folder that is a symbolic link to a folder of its own" \
    "$program" "settings folder $settings is a symbolic link, not a directory"

  fresh
  install -d -m 777 "$settings"
  run "$program"
  refused "$program refuses a settings folder of mode 0777" "$program" \
    "settings folder $settings is writable by group or others (mode 0777)"

  if [ -n "$other" ]; then
    fresh
    mkdir -p "$home/.config"
    ln -s "$theirs" "$settings"
    run "$program"
    refused "$program refuses a settings folder that is a link to another user's folder" \
      "$program" "settings folder $settings is a symbolic link, not a directory"
    untouched "$program with a link to another user's settings"

    fresh
    install -d -m 700 -o "$OTHER" "$home/.config" && install -d -m 700 "$settings"
    run "$program"
    refused "$program refuses a settings folder below a folder of another user" "$program" \
      "settings folder $settings cannot be used: $home/.config above it belongs to uid $(id -u "$OTHER"), neither this user nor root"

    fresh
    install -d -m 700 "$settings"
    mkdir -p "$home/.local/state"
    ln -s "$theirs" "$state"
    run "$program"
    refused "$program refuses an event-log folder that is a link to another user's folder" \
      "$program" "event-log folder $state is a symbolic link, not a directory"
    untouched "$program with a link to another user's log folder"
  else
    e2e_log "cases with another user's folders left out for $program: they need root and $OTHER"
  fi
done

# A log file and a log state that are links: the gateway runs, and writes through neither.
fresh
install -d -m 700 "$settings" "$state"
printf '[SYSTEM]\nAPPMODE=0\nSOUNDMODE=0\nEVENTLOG=1\n' >"$settings/PontraForCVS.ini"
ln -s "$home/notes/notes.txt" "$state/LOG0.log"
ln -s "$home/notes/notes.txt" "$state/PontraForTcp.ini"
run pontra-headless
if [ "$rc" -eq 0 ] && grep -qF "LOG FILE OPEN ERROR! file=$state/LOG0.log" "$e2e_dir/err" &&
  untouched "a log file that is a link"; then
  fault_pass "a log file and a log state that are links to the user's notes are not written through" \
    "status 0, notes unchanged, trace: LOG FILE OPEN ERROR! file=LOG0.log"
else
  fault_check_fail "a log file and a log state that are links to the user's notes are not written through" \
    "status $rc, stderr: $(head -c 400 "$e2e_dir/err")"
fi

# APPMODE=7: server mode, and a trace line says why.
fresh
install -d -m 700 "$settings"
printf '[SYSTEM]\nAPPMODE=7\nSOUNDMODE=0\n' >"$settings/PontraForCVS.ini"
run pontra-headless
if [ "$rc" -eq 0 ] && grep -qF "CPropaty: [SYSTEM] APPMODE=7 is not 0 to 1; 0 is used" "$e2e_dir/err" &&
  grep -qF "pontra-headless: mode server" "$e2e_dir/err"; then
  fault_pass "APPMODE=7 runs in server mode and says so" \
    "$(grep -o -F -m1 'CPropaty: [SYSTEM] APPMODE=7 is not 0 to 1; 0 is used' "$e2e_dir/err"); pontra-headless: mode server"
else
  fault_check_fail "APPMODE=7 runs in server mode and says so" "status $rc, stderr: $(head -c 400 "$e2e_dir/err")"
fi

# The desktop's fallback below the home: its parents are checked, and the refusal names the way
# out. Where /run/user/<uid> is the user's, that folder is the fallback instead.
if [ -d "/run/user/$uid" ]; then
  e2e_log "desktop fallback cases left out: /run/user/$uid is the fallback on this machine"
elif [ -z "$other" ]; then
  e2e_log "desktop fallback cases left out: they need root and $OTHER"
else
  hint="set QB_DESKTOP (or XDG_RUNTIME_DIR) to a folder that only you can write to"
  fresh
  install -d -m 700 "$settings"
  install -d -m 777 -o "$OTHER" "$theirs/cache"
  ln -s "$theirs/cache" "$home/.cache"
  run pontra-headless XDG_RUNTIME_DIR=
  refused "pontra-headless refuses a desktop below ~/.cache that is a link to another user's folder" \
    pontra-headless "desktop directory $home/.cache/qb-desktop cannot be used: $theirs/cache above it belongs to uid $(id -u "$OTHER")"
  if grep -qF "$hint" "$e2e_dir/err" && [ ! -e "$theirs/cache/qb-desktop" ]; then
    fault_pass "the refusal names the variable to set, and nothing is made in the other user's folder" "$hint"
  else
    fault_check_fail "the refusal names the variable to set, and nothing is made in the other user's folder" \
      "$(ls "$theirs/cache"); stderr: $(head -c 300 "$e2e_dir/err")"
  fi

  # HOME in a shared folder such as /tmp: another user took .cache first.
  fresh
  install -d -m 1777 "$e2e_dir/tmp"
  install -d -m 755 -o "$OTHER" "$e2e_dir/tmp/.cache" "$e2e_dir/tmp/.cache/qb-desktop"
  home_was=$home
  home="$e2e_dir/tmp"
  install -d -m 700 "$home/.config" "$home/.config/pontra" "$home/run" "$home/notes"
  printf 'my notes\n' >"$home/notes/notes.txt"
  run pontra-headless XDG_RUNTIME_DIR=
  refused "pontra-headless with HOME in a shared folder where another user made .cache first" \
    pontra-headless "desktop directory $home/.cache/qb-desktop belongs to uid $(id -u "$OTHER"), not to this user (uid $uid); $hint"
  run pontra-headless XDG_RUNTIME_DIR= QB_DESKTOP="$home/run/desk"
  if [ "$rc" -eq 0 ]; then
    fault_pass "with QB_DESKTOP set as the line says, the same gateway starts" "status 0"
  else
    fault_check_fail "with QB_DESKTOP set as the line says, the same gateway starts" \
      "status $rc, stderr: $(head -c 300 "$e2e_dir/err")"
  fi
  home=$home_was
fi
fault_finish
