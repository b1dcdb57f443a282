#!/bin/sh
# Stands in for flatpak. Each call leaves its arguments (one a line) and its
# environment under calls/, named by its pid, then does what the control
# files beside calls/ say:
#   run: writes run.pid and sleeps; run-ignores-term makes it ignore SIGTERM,
#        run-exits makes it end at once.
#   kill: stops the group of run.pid and ends with the status in kill-status
#        (0 when absent; any other status stops nothing); kill-hangs makes it
#        sleep instead.
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$here/calls"
[ "$1" = run ] && echo $$ > "$here/run.pid"
env > "$here/calls/$$.env"
printf '%s\n' "$@" > "$here/calls/$$.tmp"
mv "$here/calls/$$.tmp" "$here/calls/$$.args"
case "$1" in
kill)
    [ -e "$here/kill-hangs" ] && exec sleep 30
    status=$(cat "$here/kill-status" 2>/dev/null || echo 0)
    if [ "$status" = 0 ] && [ -e "$here/run.pid" ]; then
        /bin/kill -s TERM -- "-$(cat "$here/run.pid")"
    fi
    exit "$status"
    ;;
run)
    [ -e "$here/run-exits" ] && exit 0
    [ -e "$here/run-ignores-term" ] && trap '' TERM
    exec sleep 60
    ;;
esac
