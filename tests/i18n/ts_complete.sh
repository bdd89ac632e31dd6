#!/usr/bin/env bash
# ts_complete.sh LUPDATE TS SOURCES INCLUDE: every text that the window sources mark (listed in
# SOURCES) has a finished English translation in TS, and TS holds nothing the sources no longer
# mark. lupdate reads the sources into a copy of TS: a text missing from TS comes in unfinished.
set -euo pipefail
lupdate=$1 ts=$2 sources=$3 include=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$ts" "$work/check.ts"
mapfile -t files <"$sources"
"$lupdate" -silent -I "$include" "${files[@]}" -source-language ja -target-language en \
  -locations none -ts "$work/check.ts"
/usr/bin/python3 - "$work/check.ts" "$ts" <<'PY'
import sys
import xml.etree.ElementTree as ET

def messages(path):
    found = {}
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name")
        for m in context.iter("message"):
            key = (name, m.findtext("source"), m.findtext("comment"))
            found[key] = m.find("translation")
    return found

checked, tree = messages(sys.argv[1]), messages(sys.argv[2])
problems = []
for (context, source, comment), translation in sorted(checked.items(), key=str):
    kind = translation.get("type")
    where = "%s: %r%s" % (context, source, " (%s)" % comment if comment else "")
    if kind == "vanished" or kind == "obsolete":
        problems.append("no longer in the sources: " + where)
    elif kind == "unfinished" or not (translation.text or "").strip():
        problems.append("no English form: " + where)
if problems:
    print("\n".join(problems))
    sys.exit(1)
print("all %d window texts have their English form in %s" % (len(checked), sys.argv[2].split("/")[-1]))
PY
