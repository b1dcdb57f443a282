# Shared by scripts/run and scripts/test: installs what is missing, then
# configures (once) and builds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VANTER_BUILD_DIR:-$root/build}
sanitize_dir=${VANTER_SANITIZE_BUILD_DIR:-$root/build-sanitize}

configure_options=()

# Installs the packages named in the given lists that are not installed yet.
# One dpkg-query for them all: one a package takes seconds for the lists.
ensure_packages() {
    local wanted missing
    mapfile -t wanted < <(awk 'NF && $1 !~ /^#/ { print $1 }' "$@" | LC_ALL=C sort -u)
    mapfile -t missing < <(LC_ALL=C comm -23 <(printf '%s\n' "${wanted[@]}") <(
        dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null |
            awk '$3 == "ok" && $4 == "installed" { print $1 }' | LC_ALL=C sort -u))
    if ((${#missing[@]})); then
        echo "installing: ${missing[*]}" >&2
        local sudo=()
        [[ $(id -u) -eq 0 ]] || sudo=(sudo)
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            --no-install-recommends "${missing[@]}" >&2
    fi
}

# Configures the tree the first time and builds the given targets (all when
# none is named).
build() {
    if [[ ! -f $build_dir/build.ninja ]]; then
        cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            "${configure_options[@]}" >&2
    fi
    cmake --build "$build_dir" ${1:+--target "$@"} >&2
}

# The same in the sanitizer build (sanitizers/sanitizers.cmake).
build_sanitized() {
    local build_dir=$sanitize_dir configure_options=(-DVANTER_SANITIZE=ON)
    build "$@"
}
