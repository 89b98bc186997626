#!/bin/sh
# Validates PDF files as PDF/A-1b with Apache PDFBox Preflight (Debian's libpdfbox2-java), all of
# them in one Java run, and prints one line per file: its name, a tab, "valid" or "invalid", and for
# an invalid file a tab and Preflight's errors ("code details", joined by " | ").
# Exit status: 0 when every file is valid, 1 when one is not (or could not be validated), 2 on bad
# usage, 77 when Java or Preflight is not installed (the reason on standard error; checked first,
# so that a call without files tells whether validation is possible).
#   tools/pdfa-validate.sh document.pdf other.pdf ...
set -eu

# Debian's package does not declare everything Preflight needs at run time: JAXB and its
# activation framework, commons-logging and fontbox come on the class path by hand.
classpath=""
for jar in preflight pdfbox2 xmpbox fontbox2 commons-logging javax.activation jaxb-api; do
    file=/usr/share/java/$jar.jar
    [ -r "$file" ] || { echo "$0: $file is missing (install libpdfbox2-java and its helpers, see tools/packages.txt)" >&2; exit 77; }
    classpath=$classpath${classpath:+:}$file
done
command -v java >/dev/null 2>&1 || { echo "$0: java is not installed (default-jre-headless)" >&2; exit 77; }
[ $# -gt 0 ] || { echo "usage: $0 FILE.pdf..." >&2; exit 2; }

# Preflight names files in its report by their base names, so these must differ.
dupes=$(for f in "$@"; do basename "$f"; done | sort | uniq -d)
[ -z "$dupes" ] || { echo "$0: files with the same name: $dupes" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for f in "$@"; do
    case "$f" in /*) echo "$f" ;; *) echo "$PWD/$f" ;; esac
done > "$work/files"
java -Djava.awt.headless=true -cp "$classpath" org.apache.pdfbox.preflight.Validator_A1b xml group "$work/files" \
    > "$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }

/usr/bin/python3 - "$work/files.preflight.xml" "$@" <<'EOF'
import os, sys
import xml.etree.ElementTree as ET
report, files = sys.argv[1], sys.argv[2:]
verdicts = {}
if os.path.exists(report):
    for p in ET.parse(report).getroot().iter('preflight'):
        valid = (p.findtext('isValid') or '').strip() == 'true'
        errors = [(e.findtext('code') or '').strip() + ' ' + (e.findtext('details') or '').strip() for e in p.iter('error')]
        verdicts[p.get('name')] = (valid, errors)
ok = True
for f in files:
    valid, errors = verdicts.get(os.path.basename(f), (False, ['not validated (unreadable?)']))
    ok = ok and valid
    print(f + '\t' + ('valid' if valid else 'invalid\t' + ' | '.join(errors)))
sys.exit(0 if ok else 1)
EOF
