# Sourced by the checks that run vanter on an X server: the set-up, and how
# they look at the screen and act on it. There is no window manager, so
# vanter's 480x800 window lies at the screen's origin.

# Runs the sourcing script again with these arguments, on a fresh 800x900 X
# server with a session bus of its own, as a desktop session has, and in a
# scratch directory that goes when it ends, and exits with its status. In
# that second run it returns at once.
on_x_server() {
    [[ -z ${VANTER_ON_X_SERVER:-} ]] || return 0
    local self work status=0
    self=$(realpath "$0")
    work=$(mktemp -d)
    (cd "$work" && start_x_server && start_session_bus &&
        VANTER_ON_X_SERVER=1 "$self" "$@") || status=$?
    rm -rf "$work"
    exit "$status"
}

# Starts an 800x900 Xvfb (its pid in xvfb_pid), stopped when the script
# ends, and points DISPLAY at it. The server picks a free display number
# itself, so checks that start servers at the same time cannot take the
# same one.
start_x_server() {
    Xvfb -displayfd 3 -screen 0 800x900x24 -nolisten tcp -noreset 3>display 2>xvfb.log &
    xvfb_pid=$!
    # Waited for as well: a server on its way out removes its socket as it
    # ends, which would take away the socket of the next server on its
    # display number.
    at_exit "kill $xvfb_pid 2>/dev/null || true; wait $xvfb_pid 2>/dev/null || true"
    for _ in $(seq 100); do [[ -s display ]] && break; sleep 0.1; done
    [[ -s display ]] || { echo "Xvfb did not start: $(<xvfb.log)" >&2; exit 1; }
    export DISPLAY=:$(<display)
    # The programs under test connect once: the server must take clients
    # by then.
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>xdpyinfo.log && return 0; sleep 0.2; done
    echo "Xvfb on $DISPLAY takes no clients: $(<xdpyinfo.log)" >&2
    echo "--- its log:" >&2
    cat xvfb.log >&2
    exit 1
}

# Starts a private session bus, stopped when the script ends, and points
# DBUS_SESSION_BUS_ADDRESS at it. Without one, a program that asks for the
# session bus on X11 has libdbus start a bus through dbus-launch, from a
# child it forks in the middle of the program's threads.
start_session_bus() {
    local bus
    bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ') ||
        { echo "dbus-daemon did not start" >&2; exit 1; }
    session_bus_pid=${bus##* }
    at_exit 'kill "$session_bus_pid" 2>/dev/null || true'
    export DBUS_SESSION_BUS_ADDRESS=${bus% *}
}

# Starts `vanter --mock` in the background, its output in out.log and
# err.log; it is stopped when the script ends.
start_mock() {
    "$1" --mock >out.log 2>err.log &
    vanter_pid=$!
    at_exit 'kill $vanter_pid 2>/dev/null || true; wait $vanter_pid 2>/dev/null || true'
}

# Runs the command when the script ends, after those given before it.
at_exit() {
    exit_commands+=("$1")
    trap 'for c in "${exit_commands[@]}"; do eval "$c"; done' EXIT
}

# Says why the check failed, with vanter's standard error (err.log, where
# the check sent it there) and the reports a sanitizer build wrote to files
# (sanitizer.*), and ends the check.
fail() {
    echo "$1" >&2
    if [[ -e err.log ]]; then
        echo "--- standard error of vanter:" >&2
        cat err.log >&2
    fi
    local report
    for report in sanitizer.*; do
        [[ -e $report ]] && { echo "--- $report:" >&2; cat "$report" >&2; }
    done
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

# Starts kwin_x11 on the X server, without compositing and on the check's
# session bus, with its configuration in the scratch directory; it is
# stopped when the script ends. Returns once it manages the screen.
start_kwin() {
    export XDG_CONFIG_HOME=$PWD/config XDG_RUNTIME_DIR=$PWD/runtime
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    KWIN_COMPOSE=N kwin_x11 >kwin.log 2>&1 &
    kwin_pid=$!
    at_exit 'kill "$kwin_pid" 2>/dev/null || true'
    # KWin names what it supports before it manages windows; the active
    # window's property on the root appears once it does.
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_ACTIVE_WINDOW &&
            xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | grep -q 'window id' && return 0
        sleep 0.2
    done
    echo "kwin_x11 did not start" >&2
    cat kwin.log >&2
    echo "--- the X server's log:" >&2
    cat xvfb.log >&2 2>/dev/null || true
    return 1
}

# The id of the first visible window whose name matches the pattern, looked
# for every 0.2 s for up to 30 s. A search also fails with BadWindow when a
# window it is looking at goes away meanwhile (a window manager's own
# short-lived windows do); the next one tries again. With a second argument,
# a pid, it gives up as soon as that process has ended.
search_window() {
    local id
    for _ in $(seq 150); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
        [[ -n $id ]] && { echo "$id"; return 0; }
        [[ -z ${2:-} ]] || kill -0 "$2" 2>/dev/null || return 1
        sleep 0.2
    done
    return 1
}

# Asks the window manager to activate the window until it is the active one,
# for up to 10 s: under load a request can come before the manager handles
# the window.
activate_window() {
    for _ in $(seq 50); do
        xdotool windowactivate "$1" 2>/dev/null || true
        sleep 0.2
        [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]] && return 0
    done
    return 1
}

# Waits for vanter's window to be mapped and sets vx vy to its top-left
# corner on the screen (a window manager places it where it likes). Fails
# at once, saying so, if vanter (vanter_pid) has ended.
find_window() {
    local id
    id=$(search_window '^Vanter$' "${vanter_pid:-}") || {
        if [[ -n ${vanter_pid:-} ]] && ! kill -0 "$vanter_pid" 2>/dev/null; then
            local status=0
            wait "$vanter_pid" 2>/dev/null || status=$?
            echo "vanter has ended, with status $status" >&2
        fi
        return 1
    }
    eval "$(xdotool getwindowgeometry --shell "$id")"
    vx=$X vy=$Y vanter_window=$id
}

# A click at x y of vanter's window.
tap() { click $((vx + $1)) $((vy + $2)); }
