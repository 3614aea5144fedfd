#!/usr/bin/env bash
# Brings the machine and the dependency cache to the point where the project builds:
#   1. installs the Debian packages that what is asked for needs (only the missing ones):
#      "programs" to build and run corvane-control and corvane-spin, "tools" for the bridge and
#      the emulator too, "all" for the tests, benchmarks, fuzzers, firmware and package as well;
#   2. fetches the source packages of GLFW 3.4, raylib 6.0 and Dear ImGui 1.92 from Debian's
#      newer suites through a private apt configuration (the machine's apt setup is left alone);
#   3. builds GLFW (static, PIC, X11 and Wayland, chosen at run time), raylib
#      (libraylib.so.600) with our changes (patches/) and Dear ImGui (static) into one prefix
#      inside the cache and, for "all", raylib once more with its defaults into
#      CACHE_DIR/reference, for comparison. Each patch is applied with patch --forward and no
#      fuzz, so a patch that no longer fits the upstream source stops the run, and each is
#      looked for in the library built (its Library-string and Library-imports lines).
# Idempotent: a second run for as much or less only checks the stamp and returns, installing
# nothing and leaving apt alone (a package removed since is named, not installed); a run for
# more installs what that adds. The stamp, CACHE_DIR/.built, lists the version of each package
# built, a checksum of this recipe and what its packages were installed for; when the versions
# wanted below or the recipe change, everything is built again. Each build's output goes to a
# log under CACHE_DIR/build; a failed build stops the run and shows its log.
#
# Usage: scripts/bootstrap.sh [--for programs|tools|all] [CACHE_DIR]
#        (default: all, and build/deps under the project)
# Prints nothing but progress; the prefix is CACHE_DIR/prefix.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
level=all
if [[ ${1:-} == --for ]]; then
    level=${2:-}
    shift 2 || true
fi
case $level in
    programs) rank=1 ;; tools) rank=2 ;; all) rank=3 ;;
    *) echo "bootstrap: --for takes programs, tools or all, not '$level'" >&2; exit 2 ;;
esac
cache=${1:-${DEPS_DIR:-$here/build/deps}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
prefix=$cache/prefix
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { echo "bootstrap: $*"; }

# ---- 1. Debian packages of this machine's release ------------------------------------------
# What building and running the two programs needs: GLFW's and raylib's build, and a GL driver.
programs_packages=(
    g++ make cmake pkg-config patch
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxi-dev libxext-dev libgl-dev
    libwayland-dev wayland-protocols libxkbcommon-dev libdecor-0-dev
    libgl1-mesa-dri libglx-mesa0
)
# What the bridge adds (the emulator needs nothing more).
tools_packages=(libudev-dev libnotify-dev)
# What the tests, benchmarks, fuzzers, the firmware's simulator and the package's build add.
test_packages=(
    weston xvfb libxtst-dev
    libre2-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-dev
    gcc-avr avr-libc arduino-core-avr arduino-mk simavr libsimavr-dev libelf-dev
    gcc-arm-none-eabi picolibc-arm-none-eabi qemu-system-arm
    python3-serial strace
    dpkg-dev lintian desktop-file-utils appstream help2man man-db
    dbus-daemon
)
packages=("${programs_packages[@]}")
((rank < 2)) || packages+=("${tools_packages[@]}")
((rank < 3)) || packages+=("${test_packages[@]}")
# The ones not installed yet; installed below, unless the stamp says they were installed once.
missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$p")
done

# ---- the stamp: a current one ends the run before anything is installed or fetched ---------
# The newest source package of each whose upstream version starts with the accepted prefix.
wanted_all=(glfw3:3.4 raylib:6.0 imgui:1.92)

# Whether Debian version v (epoch:upstream-revision) is one of upstream version want.
version_is() {
    local v=$1 want=$2 upstream
    upstream=${v#*:}; upstream=${upstream%-*}
    [[ $upstream == "$want" || $upstream == "$want".* || $upstream == "$want"+* || $upstream == "$want"[a-z]* ]]
}

# Whether the stamp holds a wanted version of each package and this recipe: a change of the
# build settings below or of a patch builds everything again.
stamp=$cache/.built
recipe=$(cat "$here/scripts/bootstrap.sh" "$here"/patches/*.patch | sha256sum | cut -c1-16)
stamp_is_current() {
    [[ -f $stamp && -f $prefix/lib/libimgui.a ]] || return 1
    local record name v wanted_one
    record=$(cat "$stamp")
    grep -qx "recipe $recipe" <<<"$record" || return 1
    for wanted_one in "${wanted_all[@]}"; do
        name=${wanted_one%%:*}
        v=$(awk -v n="$name" '$1 == n { print $2 }' <<<"$record")
        [[ -n $v ]] && version_is "$v" "${wanted_one#*:}" || return 1
    done
}
# What the stamp's packages were installed for: programs 1, tools 2, all 3.
stamp_rank() {
    case $(awk '$1 == "packages" && $2 == "for" { print $3 }' "$stamp") in
        programs) echo 1 ;; tools) echo 2 ;; *) echo 3 ;;
    esac
}

install_missing() {
    ((${#missing[@]})) || return 0
    say "installing ${missing[*]}"
    local sudo=""; [[ $(id -u) == 0 ]] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q >/dev/null
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
    missing=()
}

# With a current stamp for as much, nothing is installed and apt is left alone: a package
# removed since is only named. For more, what that adds is installed; the reference raylib,
# which only "all" needs, comes with a new build of the cache.
if stamp_is_current; then
    if ((rank > $(stamp_rank))); then
        install_missing
        sed -i "s/^packages for .*/packages for $level/" "$stamp"
    elif ((${#missing[@]})); then
        say "not installed: ${missing[*]} (sudo apt-get install ${missing[*]}); the dependency cache is current"
    fi
    if ((rank < 3)) || grep -qx "reference raylib" "$stamp"; then
        exit 0
    fi
    say "building the cache again, with the raylib of raylib's defaults that the tests compare with"
fi

# ---- 1, continued: the missing packages ----------------------------------------------------
install_missing

# ---- 2. source packages through a private apt configuration ----------------------------------
# raylib is always built here, even where the machine has one: the programs need our changes.
source "$here/scripts/apt-archive.sh"
uri=$(archive_uri) || { say "no Debian archive found in the machine's apt configuration"; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$cache/src"
{
    echo "deb-src [signed-by=$keyring] $uri trixie main"
    echo "deb-src [signed-by=$keyring] $uri sid main"
} >"$apt_dir/sources.list"
apt_opts=(
    -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Sandbox::User=root"
)
say "reading the source indexes of trixie and sid"
apt-get "${apt_opts[@]}" -q update >/dev/null

pick() {
    local name=$1 want=$2
    apt-cache "${apt_opts[@]}" showsrc "$name" 2>/dev/null | awk '/^Version:/{print $2}' |
        while read -r v; do
            if version_is "$v" "$want"; then echo "$v"; fi
        done | sort -V | tail -n 1
}
declare -A version
for wanted_one in "${wanted_all[@]}"; do
    name=${wanted_one%%:*}
    v=$(pick "$name" "${wanted_one#*:}")
    [[ -n $v ]] || { say "no $name ${wanted_one#*:}.x source package in trixie or sid"; exit 1; }
    version[$name]=$v
done
targets=()
for name in "${!version[@]}"; do
    say "$name ${version[$name]}"
    targets+=("$name=${version[$name]}")
done

cd "$cache/src"
# As root apt warns that the download runs unsandboxed; the files are checked against the signed index all the same.
apt-get "${apt_opts[@]}" -q source --download-only "${targets[@]}" >/dev/null 2>&1 ||
    apt-get "${apt_opts[@]}" source --download-only "${targets[@]}"

# The Debian patches of these packages only touch packaging, so the upstream tarball is enough.
unpack() {
    local name=$1 v=${version[$1]} upstream tarball dir
    upstream=${v#*:}; upstream=${upstream%-*}
    tarball=$(ls "${name}_${upstream}".orig.tar.* | head -n 1)
    dir=$cache/src/$name
    rm -rf "$dir"; mkdir -p "$dir"
    tar -xf "$tarball" -C "$dir" --strip-components=1
}
for name in "${!version[@]}"; do unpack "$name"; done
rm -rf "$cache/src/raylib-defaults"
cp -a "$cache/src/raylib" "$cache/src/raylib-defaults"  # for the reference build

# Our changes to a package, patches/NAME-*.patch in order, each on the exact upstream lines: a
# patch that does not apply whole (already applied, moved lines, changed context) stops the run.
apply_patches() {
    local name=$1 p
    for p in "$here"/patches/"$name"-*.patch; do
        [[ -e $p ]] || continue
        patch --forward --batch --fuzz=0 -p1 -d "$cache/src/$name" <"$p" >>"$cache/src/patch.log" 2>&1 || {
            say "patches/${p##*/} no longer applies to $name ${version[$name]}; patch said:"
            tail -n 20 "$cache/src/patch.log" >&2
            exit 1
        }
    done
}
: >"$cache/src/patch.log"
apply_patches glfw3
apply_patches raylib

# Whether each patch's change is in the library built: the texts its Library-string lines name
# are in it, and the symbols its Library-imports lines name are among its imports.
check_patches() {
    local library=$1 p line text
    for p in "$here"/patches/*.patch; do
        while IFS= read -r line; do
            case $line in
                Library-string:*) text=${line#Library-string: }
                    grep -qaF -- "$text" "$library" || { say "${library##*/} lacks the change of patches/${p##*/} (no \"$text\")"; exit 1; } ;;
                Library-imports:*) text=${line#Library-imports: }
                    grep -qw -- "$text" <<<"$(nm -D --undefined-only "$library")" ||
                        { say "${library##*/} lacks the change of patches/${p##*/} (it does not import $text)"; exit 1; } ;;
                ---*) break ;;
            esac
        done <"$p"
    done
}

# ---- 3. builds ------------------------------------------------------------------------------
rm -rf "$prefix" "$cache/reference" "$cache/build" "$stamp" "$cache/versions.txt"
mkdir -p "$prefix/lib" "$prefix/include/imgui" "$cache/build"

# A build that failed: its log, and the end of the run.
failed() {
    say "$1 failed; its log, $2:"
    tail -n 60 "$2" >&2
    exit 1
}

# Runs a build step with its output in the log named; stops the run when it fails.
logged() {
    local log=$cache/build/$1.log; shift
    "$@" >>"$log" 2>&1 || failed "$*" "$log"
}

say "building GLFW"
logged glfw cmake -S "$cache/src/glfw3" -B "$cache/build/glfw" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DGLFW_BUILD_WAYLAND=ON -DGLFW_BUILD_X11=ON \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
logged glfw cmake --build "$cache/build/glfw" -j "$jobs"
logged glfw cmake --install "$cache/build/glfw"

# raylib twice: the programs' build from the patched sources, and raylib with its defaults from
# the pristine ones into $cache/reference, which the bench and the pixel comparison measure the
# programs on too. Both with raylib's own configuration, so that only the patches differ.
raylib_build() {  # SOURCE-DIR BUILD-DIR PREFIX
    logged raylib cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$3" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$prefix" \
        -DBUILD_SHARED_LIBS=ON -DUSE_EXTERNAL_GLFW=ON -DOpenGL_GL_PREFERENCE=GLVND \
        -DBUILD_EXAMPLES=OFF -DPLATFORM=Desktop
    logged raylib cmake --build "$2" -j "$jobs"
    logged raylib cmake --install "$2"
}
say "building raylib"
raylib_build "$cache/src/raylib" "$cache/build/raylib" "$prefix"
check_patches "$prefix/lib/libraylib.so.600"
# The reference only for the tests and the bench (make run and the like build none).
if ((rank == 3)); then
    say "building raylib with its defaults, for comparison"
    raylib_build "$cache/src/raylib-defaults" "$cache/build/raylib-reference" "$cache/reference"
fi

say "building Dear ImGui"
src=$cache/src/imgui
objs=() pids=() logs=()
for f in imgui imgui_draw imgui_tables imgui_widgets imgui_demo; do
    c++ -std=c++17 -O2 -fPIC -I"$src" -c "$src/$f.cpp" -o "$cache/build/$f.o" >"$cache/build/$f.log" 2>&1 &
    pids+=($!) logs+=("$cache/build/$f.log") objs+=("$cache/build/$f.o")
done
# Each compile is waited for on its own: the first that failed stops the run with its log.
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        kill "${pids[@]}" 2>/dev/null || true
        wait 2>/dev/null || true
        failed "compiling ${objs[$i]##*/}" "${logs[$i]}"
    fi
done
logged imgui ar rcs "$prefix/lib/libimgui.a" "${objs[@]}"
cp "$src"/imgui.h "$src"/imconfig.h "$src"/imgui_internal.h "$src"/imstb_*.h "$prefix/include/imgui/"
cp "$src/docs/BACKENDS.md" "$prefix/include/imgui/" 2>/dev/null || true

# The stamp comes last, so an interrupted run builds again.
{
    for name in "${!version[@]}"; do echo "$name ${version[$name]}"; done | sort
    ((rank < 3)) || echo "reference raylib"
    echo "recipe $recipe"
    echo "packages for $level"
} >"$stamp.new"
mv "$stamp.new" "$stamp"
say "done: $prefix"
