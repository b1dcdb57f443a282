#!/bin/busybox sh
# /init of the real-kernel test guest: mounts the kernel file systems, loads
# the modules the guest tests need, runs each guest test under its time limit
# and powers the machine off. The host runner reads the "[vm]" lines.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# Terminals need pseudo-terminals.
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
# A runtime directory as a session has one: the user's own, mode 0700.
mkdir -p -m 0700 /run/user/0
export HOME=/tmp XDG_RUNTIME_DIR=/run/user/0 GTEST_COLOR=no
echo "[vm] boot kernel $(uname -r), $(nproc) cpus"

while read -r module; do
    modprobe "$module" || echo "[vm] module $module could not be loaded"
done </etc/vm/modules

while read -r name limit; do
    echo "[vm] run $name"
    timeout "$limit" "/vm-tests/$name" </dev/console
    rc=$?
    echo "[vm] exit $name $rc"
done </etc/vm/tests

echo "[vm] done"
poweroff -f
