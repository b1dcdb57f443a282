#!/usr/bin/env bash
# Builds the guest of the real-kernel tests: Debian's kernel (fetched once and
# kept), and an uncompressed initramfs holding busybox, the kernel modules the
# guest tests name (with their dependencies), the guest test programs, the
# further programs, files and directories of the file list, exactly the shared
# libraries that ldd resolves for all of them, and Mesa's EGL vendor file and
# software KMS driver. The initramfs is rebuilt only when one of its inputs
# changed.
#
#   build-image.sh --manifest FILE --out DIR [--files FILE] [--only NAME,...]
#                  [--drop-module NAME]...
#
# The manifest has one guest test a line, fields separated by tabs:
#   name, program, pass marker, time limit in seconds, modules (comma-separated)
# The file list has one entry a line: kind (program, file or dir), the host's
# path, the path in the guest. The libraries of programs and of the .so files
# among files and directories follow them.
# DIR receives vmlinuz, initramfs.cpio, kernel.txt and tests.tsv (the
# manifest's lines of the tests in the image, for run.py); the kernel is kept
# under DIR/../kernel (or $VANTER_VM_KERNEL_CACHE). --only keeps the named
# tests alone. --drop-module leaves a module out of the image while /init
# still asks for it: a deliberately broken guest (VANTER_VM_DROP_MODULES,
# names separated by spaces or commas, does the same).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
manifest=
files=
only=
out=
drop=()
drops=${VANTER_VM_DROP_MODULES:-}
for m in ${drops//,/ }; do drop+=("${m//-/_}"); done
while (($#)); do
    case $1 in
    --manifest) manifest=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --drop-module) drop+=("${2//-/_}"); shift 2 ;;
    *) echo "build-image: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[[ -n $manifest && -n $out ]] || { echo "usage: build-image.sh --manifest FILE --out DIR" >&2; exit 2; }
[[ -f $manifest ]] || { echo "build-image: no manifest at $manifest" >&2; exit 1; }
[[ -z $files || -f $files ]] || { echo "build-image: no file list at $files" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
cache=${VANTER_VM_KERNEL_CACHE:-$(dirname "$out")/kernel}
started=$EPOCHREALTIME
export PATH=$PATH:/usr/sbin:/sbin
elapsed() { awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
apt_update() {
    echo "build-image: refreshing the package lists" >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
}

# --- the kernel -------------------------------------------------------------
# The package that Debian's linux-image-amd64 currently depends on (one
# "name (= version)"), unless VANTER_VM_KERNEL_PKG names one.
kernel_package() {
    if [[ -n ${VANTER_VM_KERNEL_PKG:-} ]]; then
        apt-cache show --no-all-versions "$VANTER_VM_KERNEL_PKG" 2>/dev/null |
            awk -v p="$VANTER_VM_KERNEL_PKG" '/^Version:/ { print p, $2; exit }'
    else
        apt-cache show --no-all-versions linux-image-amd64 2>/dev/null |
            sed -n 's/^Depends: *\(linux-image-[^ ,]*\) *(= *\([^)]*\)).*/\1 \2/p'
    fi
}
read -r pkg version < <(kernel_package) || true
if [[ -z ${pkg:-} ]]; then
    apt_update
    read -r pkg version < <(kernel_package) || true
fi
[[ -n ${pkg:-} && -n ${version:-} ]] || { echo "build-image: cannot tell which kernel package linux-image-amd64 depends on" >&2; exit 1; }
kdir=$cache/$pkg-$version

if [[ ! -f $kdir/ready ]]; then
    echo "build-image: fetching $pkg $version" >&2
    mkdir -p "$cache"
    tmp=$(mktemp -d "$cache/tmp.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    # apt-get download writes into the current directory; as root it would
    # hand the download to the _apt user, who cannot write here.
    fetch() { (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$pkg=$version" >&2); }
    if ! fetch; then
        # The lists may name a version the archive no longer has.
        apt_update
        read -r pkg version < <(kernel_package) || true
        kdir=$cache/$pkg-$version
        fetch
    fi
    dpkg-deb -x "$tmp"/*.deb "$tmp/root"
    kver=$(ls "$tmp/root/lib/modules")
    depmod -b "$tmp/root" "$kver"
    echo "$kver" >"$tmp/root/kver"
    rm -rf "$kdir"
    mv "$tmp/root" "$kdir"
    rm -rf "$tmp"
    trap - EXIT
    touch "$kdir/ready"
    # Older kernels, and what an interrupted fetch left.
    find "$cache" -mindepth 1 -maxdepth 1 ! -path "$kdir" -exec rm -rf {} +
fi
kver=$(cat "$kdir/kver")
kroot=$kdir

# --- what goes into the initramfs ------------------------------------------
multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
libdir=/usr/lib/$multiarch
busybox=$(command -v busybox || true)
[[ -n $busybox ]] || { echo "build-image: busybox is not installed" >&2; exit 1; }
dri=$libdir/dri/kms_swrast_dri.so
egl_vendor=/usr/share/glvnd/egl_vendor.d/50_mesa.json
[[ -f $dri ]] || { echo "build-image: no $dri (package libgl1-mesa-dri)" >&2; exit 1; }
[[ -f $egl_vendor ]] || { echo "build-image: no $egl_vendor (package libegl-mesa0)" >&2; exit 1; }
egl_mesa=$libdir/$(sed -n 's/.*"library_path" *: *"\([^"]*\)".*/\1/p' "$egl_vendor")

declare -a names programs modules
tests=$(mktemp)
trap 'rm -f "$tests"' EXIT
while IFS=$'\t' read -r name program marker timeout mods; do
    [[ -z $name ]] && continue
    [[ -z $only || ",$only," == *",$name,"* ]] || continue
    [[ -x $program ]] || { echo "build-image: guest test $name has no program at $program (build first)" >&2; exit 1; }
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$program" "$marker" "$timeout" "$mods" >>"$tests"
    names+=("$name")
    programs+=("$program")
    IFS=, read -ra list <<<"$mods"
    for m in "${list[@]}"; do
        [[ -n $m ]] && modules+=("${m//-/_}")
    done
done <"$manifest"
((${#names[@]})) || { echo "build-image: the manifest names no guest test${only:+ of $only}" >&2; exit 1; }

# The further programs, files and directories: what to copy where, and which
# ELF files among them need their libraries.
declare -a extra_kind extra_host extra_guest extra_elfs extra_inputs
if [[ -n $files ]]; then
    while IFS=$'\t' read -r kind host guest; do
        [[ -z $kind ]] && continue
        case $kind in
        program) [[ -x $host ]] || { echo "build-image: no program at $host (build or install it first)" >&2; exit 1; }
            extra_elfs+=("$host"); extra_inputs+=("$host") ;;
        file) [[ -f $host ]] || { echo "build-image: no file at $host" >&2; exit 1; }
            [[ $host == *.so || $host == *.so.* ]] && extra_elfs+=("$host")
            extra_inputs+=("$host") ;;
        dir) [[ -d $host ]] || { echo "build-image: no directory at $host" >&2; exit 1; }
            while IFS= read -r -d '' f; do
                extra_inputs+=("$f")
                [[ $f == *.so || $f == *.so.* ]] && extra_elfs+=("$f")
            done < <(find -L "$host" -type f -print0 | LC_ALL=C sort -z) ;;
        *) echo "build-image: unknown kind '$kind' in $files" >&2; exit 1 ;;
        esac
        extra_kind+=("$kind"); extra_host+=("$host"); extra_guest+=("$guest")
    done <"$files"
fi
mapfile -t modules < <(printf '%s\n' "${modules[@]}" | awk 'NF && !seen[$0]++')

# Module files, dependencies first, less the dropped ones.
kept=()
for m in "${modules[@]}"; do
    [[ " ${drop[*]} " == *" $m "* ]] || kept+=("$m")
done
modfiles=()
for m in "${kept[@]}"; do
    while read -r verb path; do
        [[ $verb == insmod ]] && modfiles+=("${path#"$kroot"/}")
    done < <(modprobe -d "$kroot" -S "$kver" --show-depends "$m")
done
mapfile -t modfiles < <(printf '%s\n' "${modfiles[@]}" | awk 'NF && !seen[$0]++')

# Shared libraries, as ldd resolves them. ldd takes a fraction of a second a
# program, so its answers are kept, by file and time stamp, until a package
# changes on the host.
ldd_cache=$out/ldd.cache
packages_stamp="packages $(stat -c %Y /var/lib/dpkg/status 2>/dev/null || echo 0)"
declare -A ldd_known
if [[ -f $ldd_cache && $(head -n1 "$ldd_cache") == "$packages_stamp" ]]; then
    while IFS=$'\t' read -r stamp list; do
        ldd_known[$stamp]=$list
    done < <(tail -n +2 "$ldd_cache")
fi
ldd_lines=("$packages_stamp")
elfs=("$busybox" "${programs[@]}" "$dri" "$egl_mesa" "${extra_elfs[@]}")
libs=()
for elf in "${elfs[@]}"; do
    stamp=$(stat -L -c '%n %s %Y' "$elf")
    if [[ -n ${ldd_known[$stamp]+set} ]]; then
        list=${ldd_known[$stamp]}
    else
        list=
        if lddout=$(ldd "$elf" 2>&1); then
            if grep -q 'not found' <<<"$lddout"; then
                echo "build-image: unresolved libraries of $elf:" >&2
                grep 'not found' <<<"$lddout" >&2
                exit 1
            fi
            list=$(awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$lddout" |
                tr '\n' ' ')
        elif [[ $lddout != *"not a dynamic executable"* ]]; then
            echo "$lddout" >&2
            exit 1
        fi
    fi
    ldd_lines+=("$stamp"$'\t'"$list")
    for lib in $list; do
        libs+=("$lib")
    done
done
printf '%s\n' "${ldd_lines[@]}" >"$ldd_cache"
mapfile -t libs < <(printf '%s\n' "${libs[@]}" | awk 'NF && !seen[$0]++')

# --- rebuild only on change -------------------------------------------------
inputs=("$here/build-image.sh" "$here/init.sh" "$busybox" "$dri" "$egl_vendor" "$egl_mesa"
    "${programs[@]}" "${libs[@]}" "${extra_inputs[@]}")
for f in "${modfiles[@]}"; do inputs+=("$kroot/$f"); done
key=$({
    echo "kernel $pkg $version; drop ${drop[*]}; modules ${modules[*]}"
    stat -L -c '%n %s %Y' "${inputs[@]}"
    cat "$tests" ${files:+"$files"}
} | sha256sum | cut -d' ' -f1)
if [[ -f $out/initramfs.cpio && -f $out/key && $(cat "$out/key") == "$key" ]]; then
    cp -f "$kroot/boot/vmlinuz-$kver" "$out/vmlinuz"
    cp -f "$tests" "$out/tests.tsv"
    printf 'build-image: %s unchanged (kernel %s), %s s\n' "$out/initramfs.cpio" "$kver" \
        "$(elapsed)"
    exit 0
fi

rm -rf "$out"/stage.* # left by an interrupted build
stage=$(mktemp -d "$out/stage.XXXXXX")
trap 'rm -rf "$stage" "$tests"' EXIT
# The host's top-level links (/lib -> usr/lib and so on) keep ldd's paths valid.
for top in bin sbin lib lib64; do
    if [[ -L /$top ]]; then
        ln -s "$(readlink "/$top")" "$stage/$top"
        mkdir -p "$stage/$(readlink "/$top")"
    fi
done
mkdir -p "$stage"/{usr/bin,usr/sbin,usr/lib,proc,sys,dev,tmp,run,etc/vm,vm-tests}
# Each file at its own path: a library is found by the name ldd printed, and
# the links above lead /lib and the like to where the files land.
cp -L --parents "$busybox" "${libs[@]}" "$dri" "$egl_mesa" "$egl_vendor" "$stage/"
(cd "$kroot" && cp --parents "${modfiles[@]}" lib/modules/"$kver"/modules.{builtin,builtin.modinfo,order} "$stage/")
depmod -b "$stage" "$kver"
stripped=()
for i in "${!extra_kind[@]}"; do
    dest=$stage${extra_guest[$i]}
    if [[ ${extra_kind[$i]} == dir ]]; then
        mkdir -p "$dest"
        cp -rL "${extra_host[$i]}/." "$dest/"
    else
        mkdir -p "$(dirname "$dest")"
        cp -L "${extra_host[$i]}" "$dest"
        [[ ${extra_kind[$i]} == program ]] && stripped+=("$dest")
    fi
done
# Users for programs that ask who they are, and for tests that drop to nobody.
printf '%s\n' 'root:x:0:0:root:/tmp:/bin/sh' 'nobody:x:65534:65534:nobody:/nonexistent:/bin/false' \
    >"$stage/etc/passwd"
printf '%s\n' 'root:x:0:' 'nogroup:x:65534:' >"$stage/etc/group"

printf '%s\n' "${modules[@]}" >"$stage/etc/vm/modules"
: >"$stage/etc/vm/tests"
while IFS=$'\t' read -r name program marker timeout mods; do
    [[ -z $name ]] && continue
    cp "$program" "$stage/vm-tests/$name"
    stripped+=("$stage/vm-tests/$name")
    printf '%s %s\n' "$name" "$timeout" >>"$stage/etc/vm/tests"
done <"$tests"
# Debug information is most of what our own programs weigh, and the guest
# unpacks every byte of the image under emulation; symbols stay.
strip --strip-debug "${stripped[@]}"
cp "$here/init.sh" "$stage/init"
chmod 755 "$stage/init"

(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) >"$out/initramfs.cpio.tmp"
mv "$out/initramfs.cpio.tmp" "$out/initramfs.cpio"
cp -f "$kroot/boot/vmlinuz-$kver" "$out/vmlinuz"
echo "$pkg $version $kver" >"$out/kernel.txt"
cp -f "$tests" "$out/tests.tsv"
echo "$key" >"$out/key"
printf 'build-image: %s built (%d MiB, kernel %s, modules: %s%s), %s s\n' "$out/initramfs.cpio" \
    $(($(stat -c %s "$out/initramfs.cpio") / 1048576)) "$kver" "${kept[*]}" \
    "${drop[*]:+; left out: ${drop[*]}}" "$(elapsed)"
