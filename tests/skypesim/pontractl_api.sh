#!/bin/sh
# pontractl api against a running skypesim prints the messenger's answer.
# usage: pontractl_api.sh SKYPESIM PONTRACTL
set -eu
SIM=$1
CTL=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/pontractl-api-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
cat >"$dir/sim.ini" <<'INI'
[user alice]
desktop = alice
contacts = bob, carol:OFFLINE
INI
"$SIM" --config "$dir/sim.ini" --control "$dir/ctl" >"$dir/sim.log" 2>&1 &
pid=$!
i=0
until "$SIM" ctl "$dir/ctl" status >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 200 ] || { echo "skypesim did not start"; cat "$dir/sim.log"; exit 1; }
  sleep 0.05
done

out=$("$CTL" api --desktop "$dir/alice" "SEARCH FRIENDS" --wait 0.5)
[ "$out" = "USERS bob,carol" ] || { echo "unexpected output: '$out'"; exit 1; }

out=$("$CTL" api --desktop "$dir/alice" "GET USER carol ONLINESTATUS" --wait 0.5)
[ "$out" = "USER carol ONLINESTATUS OFFLINE" ] || { echo "unexpected output: '$out'"; exit 1; }

# Control bytes in the messenger's answer (here a name it echoes) come out as \xNN text.
name=$(printf 'x\033]0;owned\007\033[2J\302\233y')
out=$("$CTL" api --desktop "$dir/alice" "GET USER $name ONLINESTATUS" --wait 0.5)
want='USER x\x1b]0;owned\x07\x1b[2J\xc2\x9by ONLINESTATUS OFFLINE'
[ "$out" = "$want" ] || { echo "unexpected output: '$out'"; exit 1; }

"$CTL" --help | grep -q "pontractl api \[--desktop DIR\]" || { echo "pontractl --help"; exit 1; }

# A refusing messenger makes pontractl fail.
"$SIM" ctl "$dir/ctl" attach alice refused >/dev/null
if "$CTL" api --desktop "$dir/alice" "PING" --wait 0.2 2>"$dir/err"; then
  echo "pontractl succeeded against a refusing messenger"; exit 1
fi
grep -q "refused the attach" "$dir/err" || { cat "$dir/err"; exit 1; }

"$SIM" ctl "$dir/ctl" stop >/dev/null
wait "$pid"
pid=
echo "pontractl api: ok"
