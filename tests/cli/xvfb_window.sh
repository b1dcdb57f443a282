#!/usr/bin/env bash
# vanter --mock opens its 480x800 window on an X server: the top bar, page
# area and tab bar colours are where the bands say, and nothing lies beyond
# 480 x 800.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/x_server.sh"
vanter=$(realpath "$1")
on_x_server "$vanter"

start_mock "$vanter"
# The left margin of the keyboard page turns the page background once the
# window is up.
until_shown pixel_is 3 400 1A1A2E || fail "the window did not show"
sleep 0.5
shoot

expect() {
    local got
    got=$(pixel "$1" "$2")
    [[ $got == "$3" ]] || fail "pixel ($1,$2) is $got, expected $3"
}
expect 3 400 1A1A2E     # page area: the keyboard's left margin
expect 477 400 1A1A2E   # and its right margin, at the window's edge
expect 2 2 16213E       # top bar
expect 2 797 16213E     # tab bar
expect 481 400 000000   # beyond the window's width: the bare screen
expect 240 801 000000   # below its height
echo "window 480x800 shown"
