# Sourced by the checks that run vanter on an X server: the set-up, and how
# they look at the screen and act on it. There is no window manager, so
# vanter's 480x800 window lies at the screen's origin.

# Runs the sourcing script again with these arguments, on a fresh 800x900 X
# server and in a scratch directory that goes when it ends, and exits with
# its status. In that second run it returns at once.
on_x_server() {
    [[ -z ${VANTER_ON_X_SERVER:-} ]] || return 0
    local self work status=0
    self=$(realpath "$0")
    work=$(mktemp -d)
    (cd "$work" && VANTER_ON_X_SERVER=1 xvfb-run -a -s "-screen 0 800x900x24" "$self" "$@") ||
        status=$?
    rm -rf "$work"
    exit "$status"
}

# Starts `vanter --mock` in the background, its output in out.log and
# err.log; it is stopped when the script ends.
start_mock() {
    "$1" --mock >out.log 2>err.log &
    vanter_pid=$!
    trap 'kill $vanter_pid 2>/dev/null || true; wait $vanter_pid 2>/dev/null || true' EXIT
}

fail() {
    echo "$1" >&2
    echo "--- standard error of vanter:" >&2
    cat err.log >&2
    exit 1
}

shoot() { import -window root shot.png; }
# The colour (RRGGBB) at x y of the last screenshot.
pixel() { convert shot.png -format "%[hex:p{$1,$2}]" info: | cut -c1-6; }
pixel_is() { [[ $(pixel "$1" "$2") == "$3" ]]; }

# Takes screenshots for up to 10 s until the command holds on one.
until_shown() {
    for _ in $(seq 50); do
        shoot 2>/dev/null && "$@" && return 0
        sleep 0.2
    done
    return 1
}

# The window is up once its top bar and tab bar are drawn.
window_shown() { pixel_is 2 2 16213E && pixel_is 2 797 16213E; }

# A pointer click at x y, after the pointer has rested there.
click() { xdotool mousemove "$1" "$2" sleep 0.2 click 1; }
