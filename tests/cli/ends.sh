#!/usr/bin/env bash
# The real vanter with an app running, ended each way: SIGTERM, SIGINT,
# SIGHUP, the X server killed, and the window closed (through kwin_x11)
# while the KWin script's service never answers a window list; and SIGTERM
# while only a background job of the app runs, its first process gone.
# Afterwards the app's whole process group is gone, and vanter ended with
# status 0, or 1 when its display went. Usage: ends.sh VANTER FAKE_KWIN
# [WAY...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/x_server.sh"
vanter=$(realpath "$1")
fake_kwin=$(realpath "$2")
shift 2
ways=("$@")
((${#ways[@]})) || ways=(TERM INT HUP x-server-killed closed-while-kwin-hangs TERM-first-exited)

# True while a process of the group is alive (zombies do not count).
group_alive() {
    local p
    for p in $(pgrep -g "$1"); do
        [[ $(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null) == [^Z]* ]] && return 0
    done
    return 1
}

end_one_way() {
    local way=$1
    start_x_server

    local exec='sleep 600 & echo $$ > app.mark; wait'
    [[ $way != TERM-first-exited ]] || exec='sleep 600 & echo $$ > app.mark; exit 0'
    cat >apps.toml <<TOML
[[app]]
name = "Long"
icon = "⏳"
exec = "$exec"
TOML
    local args=(--mock)
    if [[ $way == closed-while-kwin-hangs ]]; then
        start_kwin || exit 1             # it says why
        "$fake_kwin" --hang listWindows >bus &
        at_exit "kill $! 2>/dev/null || true"
        for _ in $(seq 100); do [[ -s bus ]] && break; sleep 0.1; done
        export DBUS_SESSION_BUS_ADDRESS=$(<bus)
        args=()
    fi
    "$vanter" "${args[@]}" >out.log 2>err.log &
    vanter_pid=$!
    at_exit "kill -KILL $vanter_pid 2>/dev/null || true"
    find_window || fail "no vanter window"
    until_shown pixel_is $((vx + 2)) $((vy + 797)) 16213E || fail "the window did not show"

    tap 302 772                          # the apps tab
    until_shown pixel_is $((vx + 240)) $((vy + 128)) 0F3460 || fail "no tile"
    tap 240 128                          # the app's tile
    for _ in $(seq 50); do [[ -s app.mark ]] && break; sleep 0.2; done
    [[ -s app.mark ]] || fail "the app did not start"
    local group
    group=$(<app.mark)
    if [[ $way == TERM-first-exited ]]; then
        # Only the job is left: the shell that started it has ended.
        for _ in $(seq 50); do kill -0 "$group" 2>/dev/null || break; sleep 0.1; done
        ! kill -0 "$group" 2>/dev/null || fail "the app's first process did not end"
        group_alive "$group" || fail "the app's job is not running"
    else
        for _ in $(seq 50); do (($(pgrep -c -g "$group") >= 2)) && break; sleep 0.1; done
        (($(pgrep -c -g "$group") >= 2)) || fail "the app's group is not two processes"
    fi

    local start=$SECONDS expected=0
    case $way in
    TERM | INT | HUP) kill -"$way" "$vanter_pid" ;;
    TERM-first-exited) kill -TERM "$vanter_pid" ;;
    x-server-killed)
        kill "$xvfb_pid"
        expected=1
        ;;
    closed-while-kwin-hangs)
        tap 420 772                      # the window-shuttle tab
        sleep 0.3
        tap 420 76                       # Refresh, which is never answered
        sleep 0.5
        wmctrl -i -c "$vanter_window"
        ;;
    esac
    for _ in $(seq 100); do kill -0 "$vanter_pid" 2>/dev/null || break; sleep 0.1; done
    local status=0
    wait "$vanter_pid" || status=$?
    local took=$((SECONDS - start))
    ((status == expected)) || fail "$way: status $status, expected $expected"
    for _ in $(seq 20); do group_alive "$group" || break; sleep 0.1; done
    group_alive "$group" && fail "$way: the app's group is still there: $(pgrep -a -g "$group")"
    # Before the hung call would have timed out (5 s).
    [[ $way != closed-while-kwin-hangs ]] || ((took < 5)) || fail "$way: took $took s"
    echo "$way: status $status, the app's group is gone"
}

for way in "${ways[@]}"; do
    work=$(mktemp -d)
    (cd "$work" && end_one_way "$way") || { rm -rf "$work"; exit 1; }
    rm -rf "$work"
done
