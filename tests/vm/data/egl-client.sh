#!/bin/sh
# weston-simple-egl with Mesa's EGL and loader telling how they find the GPU,
# and the files it opens traced.
export EGL_LOG_LEVEL=debug LIBGL_DEBUG=verbose
exec strace -f -e trace=openat -o /tmp/egl-client.trace weston-simple-egl
