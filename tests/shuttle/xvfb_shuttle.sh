#!/usr/bin/env bash
# vanter --mock on an X server: the fourth tab shows the mock windows after
# Refresh, and a tap on the second row's ⬇ moves window "2" to the bottom
# screen. With SHOTS=dir the screenshots are kept there.
set -euo pipefail
vanter=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The 480x800 window lies at the screen's origin (there is no window
# manager). Page area from y 40; the tab bar's four buttons share y 744-800.
xvfb-run -a -s "-screen 0 800x900x24" bash -c '
    set -u
    pixel() { convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6; }
    shot() { import -window root "$1"; }
    "$0" --mock >out.log 2>err.log &
    pid=$!
    for _ in $(seq 50); do
        sleep 0.2
        shot up.png 2>/dev/null || continue
        [[ $(pixel up.png 240 400) == 1A1A2E ]] && break
    done
    xdotool mousemove 420 772 sleep 0.2 click 1   # the window-shuttle tab
    sleep 0.5
    shot tab.png
    xdotool mousemove 420 76 sleep 0.2 click 1    # Refresh
    for _ in $(seq 50); do
        sleep 0.2
        shot list.png
        [[ $(pixel list.png 200 140) == 16213E ]] && break
    done
    xdotool mousemove 436 198 sleep 0.2 click 1   # the second row ⬇
    for _ in $(seq 50); do
        sleep 0.2
        grep -q "mock-window" out.log && break
    done
    shot moved.png
    kill $pid
    wait $pid || true
' "$vanter"

if [[ -n ${SHOTS:-} ]]; then
    cp ./*.png "$SHOTS"/
fi
fail() {
    echo "$1" >&2
    cat err.log >&2
    exit 1
}
pixel() { convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6; }
# Before Refresh: the hint, and no row card.
[[ $(pixel tab.png 100 140) == 1A1A2E ]] || fail "a row before Refresh"
# After it: three cards of 64 from y 110 (40 + 12 + 48 + 10), then the page;
# x 200 lies right of the captions.
for y in 140 204 268; do
    [[ $(pixel list.png 200 $y) == 16213E ]] || fail "no row card at y $y"
done
[[ $(pixel list.png 200 340) == 1A1A2E ]] || fail "a fourth row"
expected='[mock-window] shuttle "2" → MOCK-BOTTOM'
[[ $(cat out.log) == "$expected" ]] || fail "standard output: $(cat out.log)"
echo "window list shown and window 2 moved down"
