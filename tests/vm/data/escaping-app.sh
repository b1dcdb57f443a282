#!/bin/sh
# A game-mode app that leaves a process outside its process group: setsid
# takes the background job into a session of its own. The two pids go to
# /tmp/vm-escaping-app.pids, the app's first.
setsid sleep 600 &
echo "$$ $!" > /tmp/vm-escaping-app.pids
exec sleep 600
