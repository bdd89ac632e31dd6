#!/usr/bin/env bash
# The gettext catalogue of the texts outside the windows (event-log lines, entry names):
#   catalogue.sh update PO TOP FILES  re-extracts the marked texts of the sources listed in FILES
#                                     (paths below TOP) and merges them into PO, new ones empty
#   catalogue.sh check PO TOP FILES   fails unless every marked text has its translation in PO,
#                                     none is fuzzy, and PO holds no text the sources no longer
#                                     mark
# The marks: the text argument of writeLog and writeLogFormat, the format of writeStreamLog and
# textOf, N_().
set -euo pipefail
mode=$1 po=$2 top=$3 files=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xgettext --from-code=UTF-8 --language=C++ --add-comments=TRANSLATORS: \
  --keyword= --keyword=writeLog:2 --keyword=writeLogFormat:2 --keyword=writeStreamLog:1 \
  --keyword=textOf:1 --keyword=N_ --package-name=pontra --add-location=file --sort-by-file \
  --files-from="$files" --directory="$top" --output="$work/pontra.pot"
case $mode in
  update)
    msgmerge --quiet --update --backup=none --no-fuzzy-matching --add-location=file \
      --sort-by-file "$po" "$work/pontra.pot"
    msgattrib --no-obsolete --output-file="$po" "$po"
    ;;
  check)
    status=0
    # A text of the sources without its translation (msgcmp counts untranslated as missing).
    msgcmp "$po" "$work/pontra.pot" || status=1
    # A translation of a text that the sources no longer mark.
    msgcmp --use-untranslated "$work/pontra.pot" "$po" || status=1
    fuzzy=$(msgattrib --only-fuzzy --no-obsolete "$po")
    [ -z "$fuzzy" ] || { echo "fuzzy entries in $po:"; echo "$fuzzy"; status=1; }
    obsolete=$(msgattrib --only-obsolete "$po")
    [ -z "$obsolete" ] || { echo "obsolete entries in $po:"; echo "$obsolete"; status=1; }
    # The same printf arguments as the source, a sound header.
    msgfmt --check --output-file=/dev/null "$po" || status=1
    count=$(($(grep -c '^msgid ' "$work/pontra.pot") - 1))
    [ "$status" -eq 0 ] && echo "all $count marked texts have their English form in ${po##*/}"
    exit "$status"
    ;;
  *)
    echo "usage: catalogue.sh update|check PO TOP FILES" >&2
    exit 2
    ;;
esac
