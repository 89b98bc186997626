#!/bin/sh
# `make run`: starts the wizard when there is a display to show it on. Without one (no DISPLAY
# and no WAYLAND_DISPLAY, an off-screen Qt platform, or a display Qt cannot open) it says so in
# one line and does the program's main job instead: the bundled sample images become one PDF and
# one PostScript document.
#   tools/run.sh [BUILD_DIR [DEMO_DIR]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
demo=${2:-$build/demo}
bin=$build/bin

no_display=""
case "${QT_QPA_PLATFORM:-}" in
    offscreen*|minimal*|vnc*) no_display="Qt is set to the off-screen platform" ;;
esac
if [ -z "$no_display" ] && [ -z "${QT_QPA_PLATFORM:-}" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    no_display="neither DISPLAY nor WAYLAND_DISPLAY is set"
fi
# A display that is named but cannot be opened: Qt aborts the program at start-up. The check
# runs in a subshell whose own report of the abort goes nowhere.
if [ -z "$no_display" ]; then
    checked=$( { "$bin/quirelle" --check-display >/dev/null 2>&1 </dev/null && echo 0 || echo 1; } 2>/dev/null )
    [ "$checked" = 0 ] || no_display="Qt cannot open the display"
fi
if [ -z "$no_display" ]; then
    exec "$bin/quirelle"
fi

echo "quirelle: no display for the wizard ($no_display): making the demo documents from samples/ instead"
mkdir -p "$demo"
samples="$root/samples/hibiscus.jpeg $root/samples/scanned-letter.pbm $root/samples/drawing.png"
for kind in pdf ps; do
    # shellcheck disable=SC2086 # the sample paths hold no spaces
    "$bin/quirelle-convert" $samples --title "Quirelle demo" --no-progress -o "$demo/Quirelle_demo.$kind"
    echo "$demo/Quirelle_demo.$kind"
done
