#!/usr/bin/env bash
# vanter --mock with its standard output and error on a pipe whose reader
# has gone (a launcher, a journal that restarted): every line it writes
# fails, and it runs on through taps on keys, whose lines fail too, and on
# a tab.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/x_server.sh"
vanter=$(realpath "$1")
on_x_server "$vanter"

# The pipe's only reader ends at once, closing its end.
exec 5> >(exec true)
reader=$!
wait "$reader" || true
# A sanitizer build's reports go to files instead, which fail() shows.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$PWD/sanitizer \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$PWD/sanitizer \
    "$vanter" --mock >&5 2>&5 &
vanter_pid=$!
exec 5>&-
at_exit "kill $vanter_pid 2>/dev/null || true"

# Its first lines are written at once; the window takes a while.
sleep 1
kill -0 "$vanter_pid" 2>/dev/null || fail "vanter ended as it started"
find_window || fail "no vanter window"
until_shown pixel_is $((vx + 2)) $((vy + 797)) 16213E || fail "the window did not show"
page_shown() { convert shot.png -crop 480x700+"$vx"+$((vy + 40)) +repage rgb:- | md5sum; }
shoot
keyboard=$(page_shown)
for _ in 1 2 3; do
    tap 28 252 # "q": a line on standard output
    sleep 0.3
done
kill -0 "$vanter_pid" 2>/dev/null || fail "vanter ended after the taps on q"
tap 180 772 # the statistics tab
sleep 0.5
shoot
[[ $(page_shown) != "$keyboard" ]] || fail "the statistics page did not show"
kill -0 "$vanter_pid" 2>/dev/null || fail "vanter ended"
echo "vanter ran on with its output on a closed pipe"
