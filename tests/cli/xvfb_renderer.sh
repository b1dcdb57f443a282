#!/usr/bin/env bash
# vanter --mock draws its window with Qt Quick's software renderer: no
# OpenGL driver (Mesa's DRI driver, LLVM) is in its memory once the window is
# up. A renderer that the user names still wins: with QSG_RHI_BACKEND=opengl
# the driver is there, and the window still shows.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/x_server.sh"
vanter=$(realpath "$1")
on_x_server "$vanter"

opengl_loaded() { grep -qE '_dri\.so|libLLVM' "/proc/$vanter_pid/maps"; }

start_mock "$vanter"
until_shown window_shown || fail "the window did not show"
pixel_is 3 400 1A1A2E || fail "no page area"
opengl_loaded && fail "an OpenGL driver is loaded: $(grep -E '_dri\.so|libLLVM' "/proc/$vanter_pid/maps" | head -1)"

kill "$vanter_pid"
wait "$vanter_pid" 2>/dev/null || true
until_shown pixel_is 2 2 000000 || fail "the first window stayed"

QSG_RHI_BACKEND=opengl start_mock "$vanter"
until_shown window_shown || fail "the window did not show with QSG_RHI_BACKEND=opengl"
pixel_is 3 400 1A1A2E || fail "no page area with QSG_RHI_BACKEND=opengl"
opengl_loaded || fail "QSG_RHI_BACKEND=opengl loaded no OpenGL driver"
echo "software renderer by default, OpenGL when asked for"
