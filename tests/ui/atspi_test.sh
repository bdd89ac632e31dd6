#!/usr/bin/env bash
# The program as assistive technology sees it: the real pontra on a virtual screen (Xvfb), with a
# session bus and the accessibility bus of at-spi2-core, attached to the messenger substitute;
# the tree is read through AT-SPI (gi's Atspi) and must hold the main window as a frame, the
# LED, the indicators and the selected contact with their names and their states in words.
#   atspi_test.sh PONTRA SKYPESIM
set -euo pipefail
pontra=$1 skypesim=$2
here=$(cd "$(dirname "$0")" && pwd)
if [ "${3:-}" != "--inside" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/pontra-atspi.XXXXXX")
  trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  exec 3>&-
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
  DISPLAY=:$(cat "$work/display") WORK=$work dbus-run-session -- bash "$0" "$pontra" "$skypesim" --inside
  exit
fi

# Inside the session bus. One run per attach the messenger gives: success, then a refusal.
status=0
run() {
  local attach=$1 language=$2
  shift 2
  local dir="$WORK/$attach-$language"
  mkdir -m 700 -p "$dir/desk-a" "$dir/desk-b" "$dir/config"
  printf '[SYSTEM]\nAPPMODE=1\nSOUNDMODE=0\n' >"$dir/config/PontraForCVS.ini"
  cat >"$dir/skypesim.ini" <<INI
[user alice]
desktop = $dir/desk-a
presence = ONLINE
attach = $attach
contacts = bob

[user bob]
desktop = $dir/desk-b
presence = ONLINE
attach = success
contacts = alice
INI
  "$skypesim" --config "$dir/skypesim.ini" >"$dir/skypesim.out" 2>&1 &
  local sim=$!
  env LANG=C.UTF-8 LANGUAGE="$language" QB_DESKTOP="$dir/desk-a" QT_QPA_PLATFORM=xcb \
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 PONTRA_MESSAGEBOX=stderr \
    "$pontra" --config "$dir/config" >"$dir/pontra.out" 2>"$dir/pontra.err" &
  local gw=$!
  echo "== attach $attach, LANGUAGE=$language"
  if ! /usr/bin/python3 "$here/atspi_dump.py" pontra 20 "$@"; then
    status=1
    echo "-- pontra's standard error:"
    cat "$dir/pontra.err"
  fi
  kill "$gw" "$sim" 2>/dev/null || true
  wait "$gw" "$sim" 2>/dev/null || true
}

run success en \
  "frame|PontraForCVS Ⅱ - Client|" \
  "image|Messenger link|attached" \
  "|Local TCP connection|not listening" \
  "|Peer's TCP connection|not connected" \
  "|Selected contact|bob: online, not connectable" \
  "push button|Open|" \
  "|Status|Gate is closed"
run refused en \
  "image|Messenger link|refused" \
  "|Status|Refused by the messenger"
run success ja \
  "frame|PontraForCVS Ⅱ - Client|" \
  "|通信ドライバとの接続|接続済み" \
  "|ローカルのTCP接続|待ち受けていません" \
  "|選択中のユーザ|bob: オンライン、接続不可" \
  "|状態|Gateは閉じています"
exit "$status"
