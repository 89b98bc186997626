#!/bin/sh
# The SHA-256 digests of documents of every coding made from the samples and the mixed inputs of
# tests/data/pages, one line each: "DIGEST  NAME". tests/data/pages/digests.txt holds the digests
# the documents had when the page road was introduced; the page-road test compares this script's
# output with them, so that a change to how pages are made that changes a document shows up.
#   tools/page-digests.sh [BUILD [cli]] > tests/data/pages/digests.txt
# With "cli", only the command line's documents (not the wizard's).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
conv=$build/bin/quirelle-convert
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work" SOURCE_DATE_EPOCH=1796823902 TZ=UTC
cp "$root"/samples/*.jpeg "$root"/samples/*.pbm "$root"/samples/*.png "$work"/
cp "$root"/tests/data/pages/*.jpg "$root"/tests/data/pages/*.png "$root"/tests/data/pages/*.tif \
   "$root"/tests/data/pages/*.gif "$root"/tests/data/pages/*.bmp "$work"/
cd "$work"
inputs="hibiscus.jpeg scanned-letter.pbm drawing.png photo.jpg gray.jpg progressive.jpg cmyk.jpg phone.jpg rgb.png
 bilevel.png palette.png alpha.png fax-g4.tif lzw.tif pages.tif anim.gif picture.bmp palette.bmp"

make() {
    name=$1
    shift
    "$conv" --no-progress "$@" -o "$name" 2> err.txt || { echo "$name: quirelle-convert failed: $(cat err.txt)" >&2; exit 1; }
    printf '%s  %s\n' "$(sha256sum < "$name" | cut -d' ' -f1)" "$name"
}

for coding in auto rle g3 g4 jpeg none lzw flate; do
    # shellcheck disable=SC2086
    make "$coding.pdf" -c "$coding" $inputs
done
for coding in auto rle g3 g4 jpeg; do
    # shellcheck disable=SC2086
    make "$coding.ps" -c "$coding" $inputs
done
for kind in pdf ps; do
    # shellcheck disable=SC2086
    make "all-frames.$kind" --all-frames $inputs
    # shellcheck disable=SC2086
    make "first-frame.$kind" --first-frame -p letter $inputs
    # shellcheck disable=SC2086
    make "as-stored.$kind" --no-auto-rotate -c jpeg --jpeg-quality 40 $inputs
    make "standard-input.$kind" --title "Pages" photo.jpg - pages.tif < phone.jpg
    make "standard-input-png.$kind" -c auto - < rgb.png
done

# The wizard's documents, made by its test in the app test program when that is built.
if [ "${2:-}" != cli ] && [ -x "$build/tests/app_tests" ]; then
    QUIRELLE_PAGE_DIGESTS="$work/wizard.txt" QT_QPA_PLATFORM=offscreen QUIRELLE_SOURCE_DIR="$root" \
        "$build/tests/app_tests" --gtest_filter=Wizard.DocumentsOfEveryCodingAreAsTheyWere > "$work/app.log" 2>&1 ||
        { echo "the wizard's documents could not be made:" >&2; tail -20 "$work/app.log" >&2; exit 1; }
    cat "$work/wizard.txt"
fi
