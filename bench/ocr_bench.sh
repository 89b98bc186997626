#!/bin/sh
# Searchable documents: quirelle-convert --ocr beside OCRmyPDF on the same scans, in one run.
#   bench/ocr_bench.sh [BUILD]
# 10 A4 300-dpi scans of text (colour JPEG, DejaVu Serif 11 pt, rendered by
# tests/support/text_pages.py) become one searchable PDF:
#   - quirelle-convert --ocr eng -j 2 (and -j 1, and -j 2 --pdfa);
#   - ocrmypdf -j 2 on a PDF of the same scans made by img2pdf, as its users run it (PDF/A output,
#     the default) and with --output-type pdf (no PDF/A conversion).
# For each: wall time, peak memory, the share of the drawn words pdftotext finds exactly and in
# order, and the size. Then the bytes the text layer adds per page beyond its font (the same
# document without --ocr, and the font's objects, subtracted).
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
conv=$(cd "$build" && pwd)/bin/quirelle-convert
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
pages=10

have() { command -v "$1" > /dev/null 2>&1; }

# The share of drawn words found in order (a longest common subsequence, as the tests count).
accuracy() {
    /usr/bin/python3 - "$1" "$pages" <<'EOF'
import difflib, subprocess, sys
pdf, pages = sys.argv[1], int(sys.argv[2])
drawn = []
for i in range(pages):
    with open("scan%d.words" % i, encoding="utf-8") as f:
        drawn += [line.rstrip("\n").split("\t")[4] for line in f.readlines()[1:]]
found = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True).stdout.split()
m = difflib.SequenceMatcher(a=drawn, b=found, autojunk=False)
print("%.2f%%" % (100.0 * sum(b.size for b in m.get_matching_blocks()) / len(drawn)))
EOF
}

measure() {
    label=$1
    out=$2
    shift 2
    if /usr/bin/time -f "%e %M" -o time.txt "$@" > /dev/null 2> err.txt; then
        read -r secs kib < time.txt
        printf '  %-44s %7.2f s %7.1f MiB  words %7s  %9d bytes\n' "$label" "$secs" "$(echo "$kib / 1024" | bc -l)" \
            "$(accuracy "$out")" "$(stat -c %s "$out")"
    else
        printf '  %-44s failed: %s\n' "$label" "$(head -c 300 err.txt)"
    fi
}

echo "Inputs: $pages A4 scans of text at 300 dpi (2480 x 3508, colour JPEG)"
recipes=""
for i in $(seq 0 $((pages - 1))); do recipes="$recipes scan$i:a4-$((i * 37)):jpg:0"; done
# shellcheck disable=SC2086
/usr/bin/python3 "$here/tests/support/text_pages.py" . $recipes
scans=$(for i in $(seq 0 $((pages - 1))); do printf 'scan%d.jpg ' "$i"; done)

# shellcheck disable=SC2086
measure "quirelle-convert --ocr eng -j 2" ours-j2.pdf "$conv" $scans --ocr eng -j 2 --no-progress -o ours-j2.pdf
# shellcheck disable=SC2086
measure "quirelle-convert --ocr eng -j 1" ours-j1.pdf "$conv" $scans --ocr eng -j 1 --no-progress -o ours-j1.pdf
# shellcheck disable=SC2086
measure "quirelle-convert --ocr eng -j 2 --pdfa" ours-pdfa.pdf "$conv" $scans --ocr eng -j 2 --pdfa --no-progress \
    -o ours-pdfa.pdf
if have ocrmypdf && have img2pdf; then
    # shellcheck disable=SC2086
    img2pdf $scans -o scans.pdf
    measure "ocrmypdf -j 2 (PDF/A output, its default)" ref-pdfa.pdf ocrmypdf -q -j 2 scans.pdf ref-pdfa.pdf
    measure "ocrmypdf -j 2 --output-type pdf" ref-pdf.pdf ocrmypdf -q -j 2 --output-type pdf scans.pdf ref-pdf.pdf
else
    echo "  ocrmypdf or img2pdf is not installed: no comparison (apt-get install ocrmypdf img2pdf)"
fi

# The text layer's own bytes: the document without --ocr, and the font's objects, taken away.
# shellcheck disable=SC2086
"$conv" $scans --no-progress -o plain.pdf
# The writer puts the font's six objects right after the Info dictionary; their sizes come from
# the cross-reference table.
font=$(/usr/bin/python3 - ours-j2.pdf <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read()
xref = int(data[data.rindex(b"startxref") + 9:].split()[0])
count = int(data[xref:].split(b"\n")[1].split()[1])
offsets = [int(line[:10]) for line in data[xref:].split(b"\n")[2:2 + count]]
info = int(re.search(rb"/Info (\d+) 0 R", data[xref:]).group(1))
ends = sorted(offsets[1:]) + [xref]
size = lambda n: min(e for e in ends if e > offsets[n]) - offsets[n]
print(sum(size(n) for n in range(info + 1, info + 7)))
EOF
)
plain=$(stat -c %s plain.pdf)
with=$(stat -c %s ours-j2.pdf)
echo "  text layer: $(( (with - plain - font) / pages )) bytes per page beyond the font ($font bytes, once)"
