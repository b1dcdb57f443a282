#!/usr/bin/env bash
# vanter --mock opens its 480x800 window on an X server: the top bar, page
# area and tab bar colours are where the bands say, and nothing lies beyond
# 480 x 800.
set -euo pipefail
vanter=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

xvfb-run -a -s "-screen 0 800x900x24" bash -c '
    "$0" --mock >out.log 2>err.log &
    pid=$!
    for _ in $(seq 50); do
        sleep 0.2
        import -window root shot.png 2>/dev/null || continue
        # The left margin of the keyboard page turns the page background once the
        # window is up.
        [[ $(convert shot.png -format "%[hex:p{3,400}]" info:) == 1A1A2E* ]] && break
    done
    sleep 0.5
    import -window root shot.png
    kill $pid
    wait $pid || true
' "$vanter"

pixel() { convert shot.png -format "%[hex:p{$1,$2}]" info: | cut -c1-6; }
expect() {
    local got
    got=$(pixel "$1" "$2")
    if [[ $got != "$3" ]]; then
        echo "pixel ($1,$2) is $got, expected $3" >&2
        exit 1
    fi
}
expect 3 400 1A1A2E     # page area: the keyboard's left margin
expect 477 400 1A1A2E   # and its right margin, at the window's edge
expect 2 2 16213E       # top bar
expect 2 797 16213E     # tab bar
expect 481 400 000000   # beyond the window's width: the bare screen
expect 240 801 000000   # below its height
echo "window 480x800 shown"
