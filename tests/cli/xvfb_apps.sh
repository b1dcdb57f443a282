#!/usr/bin/env bash
# vanter --mock on an X server with an apps.toml of three entries, driven by
# real pointer clicks: the apps tab shows three tiles; a click on the second
# starts that entry's command (it leaves a mark with its pid) and the page
# turns to the running banner with "✕" on the apps button; a click on "✕"
# stops the app and the tiles come back.
set -euo pipefail
vanter=$1

if [[ ${2:-} != --inner ]]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cd "$work"
    xvfb-run -a -s "-screen 0 800x900x24" "$0" "$vanter" --inner
    exit
fi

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

"$vanter" --mock >out.log 2>err.log &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT

fail() {
    echo "$1" >&2
    echo "--- standard error of vanter:" >&2
    cat err.log >&2
    exit 1
}
pixel() { convert shot.png -format "%[hex:p{$1,$2}]" info: | cut -c1-6; }
# Polls for up to 10 s until the condition holds on a fresh screenshot.
until_shown() {
    for _ in $(seq 50); do
        import -window root shot.png 2>/dev/null && "$@" && return 0
        sleep 0.2
    done
    return 1
}
pixel_is() { [[ $(pixel "$1" "$2") == "$3" ]]; }
# The close glyph is drawn in the accent colour; the rocket is an emoji.
# The apps button is the third of the desktop's four tab buttons, x 246 to
# 360 and y 748 to 796 in a window 480 wide.
close_offered() {
    [[ $(convert shot.png -crop 114x48+246+748 +repage txt:-) == *"#E94560"* ]]
}
click() { xdotool mousemove "$1" "$2" click 1; }

# The window (480x800 at the screen's origin) is up once its bars are drawn.
bars_shown() { pixel_is 2 2 16213E && pixel_is 2 797 16213E; }
until_shown bars_shown || fail "the window did not show"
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
