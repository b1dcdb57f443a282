#!/usr/bin/env bash
# vanter --mock on an X server with an apps.toml of three entries, driven by
# real pointer clicks: the apps tab shows three tiles; a click on the second
# starts that entry's command (it leaves a mark with its pid) and the page
# turns to the running banner with "✕" on the apps button; a click on "✕"
# stops the app and the tiles come back.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/x_server.sh"
vanter=$(realpath "$1")
on_x_server "$vanter"

cat >apps.toml <<'TOML'
[[app]]
name = "First"
icon = "🖥"
exec = "echo $$ > first.mark"

[[app]]
name = "Second"
icon = "🎮"
exec = "echo $$ > second.mark; exec sleep 60"

[[app]]
name = "Third"
icon = "📁"
exec = "echo $$ > third.mark"
TOML

start_mock "$vanter"
# The close glyph is drawn in the accent colour; the rocket is an emoji.
# The apps button is the third of the desktop's four tab buttons, x 246 to
# 360 and y 748 to 796 in a window 480 wide.
close_offered() {
    [[ $(convert shot.png -crop 114x48+246+748 +repage txt:-) == *"#E94560"* ]]
}

until_shown window_shown || fail "the window did not show"
click 302 772                        # the apps tab button
# Three tiles from y 88 (12 + the title + 10 below the top bar), 80 each.
until_shown pixel_is 240 128 0F3460 || fail "no first tile"
pixel_is 240 208 0F3460 || fail "no second tile"
pixel_is 240 288 0F3460 || fail "no third tile"
pixel_is 240 368 1A1A2E || fail "a fourth tile"
close_offered && fail "the apps button offers to close with nothing running"

click 240 208                        # the second tile
for _ in $(seq 50); do [[ -s second.mark ]] && break; sleep 0.2; done
[[ -s second.mark ]] || fail "the second entry's command did not run"
[[ ! -e first.mark && ! -e third.mark ]] || fail "another entry ran"
app=$(<second.mark)
kill -0 "$app" || fail "the second app is not running"
# The banner (#1a3a1a, 56 high from y 52) alone, and "✕" on the apps button.
until_shown pixel_is 240 80 1A3A1A || fail "no running banner"
pixel_is 240 208 1A1A2E || fail "tiles still shown while the app runs"
close_offered || fail "the apps button does not offer to close"

click 302 772                        # "✕"
until_shown pixel_is 240 208 0F3460 || fail "the tiles did not come back"
pixel_is 240 80 1A1A2E || fail "the banner stayed"
close_offered && fail "the apps button still offers to close"
kill -0 "$app" 2>/dev/null && fail "the app still runs"
grep -q "^\[apps\] app 'Second' exited" err.log || fail "no exit report"
echo "launched and closed the second app"
