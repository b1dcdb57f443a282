#!/bin/sh
# foot, filled with more lines than its window holds, then a prompt: a block
# of reverse-video cells over half its width, on its last row.
export LC_ALL=C.UTF-8
exec foot -- /bin/sh -c 'seq 300; cols=$(stty size | cut -d" " -f2); printf "\033[7m%$((cols / 2))s\033[0m" ""; sleep 600'
