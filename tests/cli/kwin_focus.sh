#!/usr/bin/env bash
# vanter --mock under a real kwin_x11, with a terminal that holds the
# keyboard focus: taps on keys of the keyboard page and on the tab bar reach
# vanter (its mock input lines, the page it shows), and the focus stays on
# the terminal throughout.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/x_server.sh"
vanter=$(realpath "$1")
on_x_server "$vanter"

start_kwin
xterm -T target -e sleep 600 &
at_exit "kill $! 2>/dev/null || true"
target=$(search_window '^target$') || fail "no terminal window"
activate_window "$target" || fail "the terminal did not take the focus"
focused_on_target() { [[ $(xdotool getactivewindow) == "$target" ]]; }

start_mock "$vanter"
find_window || fail "no vanter window"
until_shown pixel_is $((vx + 2)) $((vy + 797)) 16213E || fail "the window did not show"
focused_on_target || fail "vanter took the focus as it showed"

# The keyboard page's second and third rows, the tab bar at y 772.
expected=()
tap_key() {
    tap "$2" "$3"
    expected+=("[mock-input] press_key: \"$1\"")
    sleep 0.3
    focused_on_target || fail "the tap on \"$1\" took the focus"
}
tap_key q 28 252
tap_key w 75 252
tap_key a 30 392

# What the page area shows, as a checksum of the last screenshot.
page_shown() { convert shot.png -crop 480x700+"$vx"+$((vy + 40)) +repage rgb:- | md5sum; }
shoot
keyboard=$(page_shown)
tap 180 772                          # the statistics tab
sleep 0.5
focused_on_target || fail "the tap on the statistics tab took the focus"
shoot
[[ $(page_shown) != "$keyboard" ]] || fail "the statistics page did not show"
tap 28 252                           # on the statistics page: no key
tap 60 772                           # back to the keyboard
sleep 0.5
focused_on_target || fail "the tap on the keyboard tab took the focus"
tap_key s 83 392

for _ in $(seq 50); do
    (($(grep -c '^\[mock-input\]' out.log) >= ${#expected[@]})) && break
    sleep 0.2
done
[[ $(cat out.log) == "$(printf '%s\n' "${expected[@]}")" ]] ||
    fail "standard output: $(cat out.log)"
echo "taps reached vanter and the focus stayed on the terminal"
