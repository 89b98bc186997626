#!/bin/sh
# A 300-dpi A4 colour scan from SANE's test device into a PDF page with quirelle-convert, beside
# scanimage writing the same scan to a file: wall time (hyperfine when installed, else /usr/bin/time
# over 5 runs) and peak resident memory.
#   bench/scan_bench.sh [BUILD]
# SANE reads a configuration of this script's own: only the test backend, never the network.
set -eu
build=${1:-build}
conv=$(cd "$build" && pwd)/bin/quirelle-convert
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir sane
echo test > sane/dll.conf
cat > sane/test.conf <<'CONF'
number_of_devices 1
mode Color
depth 8
resolution 300
test-picture "Color pattern"
geometry_max 300.0
br_x 210.0
br_y 297.0
CONF
export SANE_CONFIG_DIR="$work/sane"
command -v scanimage > /dev/null || { echo "scanimage is not installed"; exit 0; }

echo "A4 colour at 300 dpi from SANE's test device (2480 x 3507 pixels, 26 MB of RGB)"
scanimage_cmd="scanimage -d test:0 --format=pnm -o $work/ref.pnm"
ours_cmd="$conv --scan twain:test:0 --no-progress -o $work/ours.pdf"
ours_flate_cmd="$conv --scan twain:test:0 -c lzw --no-progress -o $work/ours-lzw.pdf"
# The same image from a file, for how much of the time is the document rather than the scan.
scanimage -d test:0 --format=pnm -o "$work/page.pnm"
file_cmd="$conv $work/page.pnm --no-progress -o $work/from-file.pdf"
if command -v hyperfine > /dev/null; then
    hyperfine -N --warmup 2 --runs 10 -n "scanimage -> PNM" "$scanimage_cmd" -n "quirelle-convert scan -> PDF" "$ours_cmd" \
        -n "quirelle-convert PNM file -> PDF" "$file_cmd" -n "quirelle-convert scan -> LZW PDF" "$ours_flate_cmd"
fi
peak() {
    /usr/bin/time -f "%e s %M KiB" -o t.txt "$@" > /dev/null 2>&1
    printf '  %-36s %s\n' "$1 peak memory:" "$(cat t.txt)"
}
peak $scanimage_cmd
peak $ours_cmd
ls -l ref.pnm ours.pdf ours-lzw.pdf 2>/dev/null | awk '{printf "    %-16s %10d bytes\n", $9, $5}'
