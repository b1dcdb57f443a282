#!/usr/bin/env bash
# vanter --mock on an X server: the fourth tab shows the mock windows after
# Refresh, and a tap on the second row's ⬇ moves window "2" to the bottom
# screen. With SHOTS=dir the screenshots are kept there.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/x_server.sh"
vanter=$(realpath "$1")
[[ -z ${SHOTS:-} ]] || export SHOTS=$(realpath "$SHOTS")
on_x_server "$vanter"

keep() { [[ -z ${SHOTS:-} ]] || cp shot.png "$SHOTS/$1"; }

# Page area from y 40; the tab bar's four buttons share y 744-800.
start_mock "$vanter"
until_shown window_shown || fail "the window did not show"
keep up.png
click 420 772                  # the window-shuttle tab
sleep 0.5
shoot
keep tab.png
# Before Refresh: the hint, and no row card.
pixel_is 100 140 1A1A2E || fail "a row before Refresh"

click 420 76                   # Refresh
# After it: three cards of 64 from y 110 (40 + 12 + 48 + 10), then the page;
# x 200 lies right of the captions.
until_shown pixel_is 200 140 16213E || fail "no row card at y 140"
keep list.png
for y in 204 268; do
    pixel_is 200 $y 16213E || fail "no row card at y $y"
done
pixel_is 200 340 1A1A2E || fail "a fourth row"

click 436 198                  # the second row ⬇
for _ in $(seq 50); do
    grep -q "mock-window" out.log && break
    sleep 0.2
done
shoot
keep moved.png
expected='[mock-window] shuttle "2" → MOCK-BOTTOM'
[[ $(cat out.log) == "$expected" ]] || fail "standard output: $(cat out.log)"
echo "window list shown and window 2 moved down"
