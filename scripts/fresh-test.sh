#!/usr/bin/env bash
# `make test` as a newcomer runs it: on a minimal Debian 12 (bookworm) and a minimal Debian 13
# (trixie), each made here with debootstrap --variant=minbase, with only git, make and sudo
# added, in a fresh clone of the current branch. Four runs, side by side:
#   root   as root in /root (mode 0700), with CI=true: nothing may skip;
#   user   as a user with sudo, in a 0700 home, where user namespaces are refused (a chroot
#          refuses them to everyone but root): what cannot run there skips with its reason.
# Then the package that the first release's root run built is installed with apt on a fresh
# root of each other release, and its corvane-spin launcher is started under Xvfb.
# The archive and the apt settings are the machine's own. Everything lives under WORK (default
# build/fresh): a root per run, mounted into only inside this script's own mount namespace and
# unmounted on the way out, whatever the way. A run's root is removed once it passed; a
# failed one is kept to look into, its log beside it.
#
# Usage: scripts/fresh-test.sh [WORK]      as root; FRESH_RELEASES="bookworm trixie",
#        JOBS (per run, default a quarter of the cores), FRESH_KEEP=1 keeps every root.
set -euo pipefail
# All of it is read before any of it runs: an edit of this file meanwhile changes nothing.
{
here=$(cd "$(dirname "$0")/.." && pwd)
say() { echo "fresh-test: $*"; }

if [[ $(id -u) != 0 ]]; then
    say "needs root (debootstrap, chroot and mounts): sudo make fresh-test"
    exit 1
fi
# Our own mount namespace: the chroots' mounts are never seen outside, and go with the last of
# our processes even if we are killed outright.
if [[ -z ${FRESH_TEST_NAMESPACE:-} ]]; then
    FRESH_TEST_NAMESPACE=1 exec unshare --mount --propagation slave "$0" "$@"
fi

work=$(realpath -m "${1:-$here/build/fresh}")
read -r -a releases <<<"${FRESH_RELEASES:-bookworm trixie}"
jobs=${JOBS:-$(( $(nproc) / 4 > 0 ? $(nproc) / 4 : 1 ))}
user=newcomer

# ---- what this machine needs for it --------------------------------------------------------
if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap >/dev/null
fi
source "$here/scripts/apt-archive.sh"
uri=$(archive_uri) || { say "no Debian archive found in the machine's apt configuration"; exit 1; }

branch=$(git -C "$here" rev-parse --abbrev-ref HEAD)
commit=$(git -C "$here" rev-parse --short HEAD)
[[ -z $(git -C "$here" status --porcelain --untracked-files=no) ]] ||
    say "note: uncommitted changes are not tested, only $branch at $commit"

# ---- cleaning up, however we leave ---------------------------------------------------------
roots=()
stage_pids=()
# Ends what still runs inside a root (a test's Xvfb, say), then takes its mounts away.
release_root() {
    local root=$1 link pid
    for link in /proc/[0-9]*/root; do
        pid=${link#/proc/}; pid=${pid%/root}
        [[ $(readlink "$link" 2>/dev/null) == "$root" ]] && kill -KILL "$pid" 2>/dev/null || true
    done
    if mountpoint -q "$root"; then
        umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null || true
    fi
}
cleanup() {
    trap - EXIT INT TERM HUP
    local pid root
    for pid in "${stage_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for root in "${roots[@]}"; do release_root "$root"; done
}
trap cleanup EXIT
trap 'say "stopped by a signal"; exit 130' INT TERM HUP

# ---- the minimal systems -------------------------------------------------------------------
mkdir -p "$work"
for release in "${releases[@]}"; do
    for who in root user package; do release_root "$work/$release-$who"; rm -rf "$work/$release-$who"; done
done
rm -rf "$work"/*.log "$work"/*.png "$work"/*.deb "$work/bases"
mkdir -p "$work/bases"
git -C "$here" bundle create "$work/corvane.bundle" "$branch" 2>/dev/null

say "$branch at $commit; debootstrap of ${releases[*]} from $uri"
base_pids=()
for release in "${releases[@]}"; do
    (
        base=$work/bases/$release
        debootstrap --variant=minbase "$release" "$base" "$uri" >"$work/$release-debootstrap.log" 2>&1 ||
            { say "debootstrap of $release failed: $work/$release-debootstrap.log"; exit 1; }
        # The machine's own apt settings, without which apt may refuse the archive (expired
        # Release files, say); those that come with a package would stop that package's setup.
        for f in /etc/apt/apt.conf.d/*; do
            dpkg-query -S "$f" >/dev/null 2>&1 || cp -a "$f" "$base/etc/apt/apt.conf.d/"
        done
        # As on an installed machine, sudo finds its host name.
        echo "127.0.1.1 $(hostname)" >>"$base/etc/hosts"
        install -m 0644 "$work/corvane.bundle" "$base/corvane.bundle"
    ) &
    base_pids+=($!)
done
for pid in "${base_pids[@]}"; do wait "$pid"; done

# ---- one run ---------------------------------------------------------------------------------
# The commands of a run, inside its root.
inside_root='cd /root && git clone -q --branch "$BRANCH" /corvane.bundle corvane && cd corvane && make test JOBS=$JOBS'
inside_user='cd ~ && git clone -q --branch "$BRANCH" /corvane.bundle corvane && cd corvane && make test JOBS=$JOBS'

# The environment of the commands inside: nothing of ours.
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
clean_env=(env -i PATH=$path LANG=C.UTF-8 BRANCH="$branch" JOBS="$jobs" TERM=dumb)

# Mounts what a system needs into a root, and installs the packages named.
enter_root() {
    local root=$1; shift
    # The root is a mount point of its own, so that programs inside may make their mounts private.
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root"
    echo "== apt-get install $*"
    chroot "$root" "${clean_env[@]}" DEBIAN_FRONTEND=noninteractive sh -c \
        'apt-get update -q && apt-get install -y -q "$@"' apt "$@" >/dev/null
}

# A user with a 0700 home, and sudo where it is installed.
add_user() {
    local root=$1
    chroot "$root" useradd --create-home --shell /bin/bash --groups sudo "$user"
    chmod 0700 "$root/home/$user"
    if [[ -d $root/etc/sudoers.d ]]; then
        echo "$user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
        chmod 0440 "$root/etc/sudoers.d/$user"
    fi
}

run_stage() {
    local release=$1 who=$2 root=$work/$1-$2
    exec >"$work/$release-$who.log" 2>&1 </dev/null
    enter_root "$root" --no-install-recommends git make sudo
    local started=$SECONDS status=0
    if [[ $who == root ]]; then
        echo "== home /root, mode $(stat -c %a "$root/root"); CI=true"
        chroot "$root" "${clean_env[@]}" HOME=/root USER=root CI=true bash -c "$inside_root" || status=$?
    else
        add_user "$root"
        echo "== home /home/$user, mode $(stat -c %a "$root/home/$user"); user namespaces:" \
            "$(chroot "$root" runuser -u "$user" -- unshare -Ur true 2>&1 && echo allowed || true)"
        chroot "$root" runuser -u "$user" -- "${clean_env[@]}" HOME=/home/$user USER=$user LOGNAME=$user \
            bash -c "$inside_user" || status=$?
    fi
    echo "== make test: exit status $status after $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"
    return $status
}

# The package built on the first release, installed with apt on a fresh other one as a
# newcomer installs it, and its corvane-spin started from the menu's launcher under Xvfb: the
# window must come up, stay up and draw the cube with its picture (its colours, over 3% of the
# screen); the screen is kept as <release>-package-spin.png.
package_stage() {
    local release=$1 deb=$2 root=$work/$1-package
    exec >"$work/$release-package.log" 2>&1 </dev/null
    cp "$deb" "$root/tmp/"
    echo "== $(basename "$deb") on $release"
    enter_root "$root" "/tmp/$(basename "$deb")" xvfb x11-utils x11-apps netpbm
    add_user "$root"
    local status=0
    chroot "$root" runuser -u "$user" -- "${clean_env[@]}" HOME=/home/$user bash -c '
        set -e
        cd ~
        Xvfb -displayfd 3 -screen 0 1280x720x24 3>display 2>xvfb.log &
        xvfb=$!
        for i in $(seq 50); do [[ -s display ]] && break; sleep 0.1; done
        export DISPLAY=:$(cat display)
        corvane-spin >spin.log 2>&1 &
        spin=$!
        sleep 8
        status=0
        kill -0 $spin 2>/dev/null || { echo "corvane-spin ended early:"; cat spin.log; status=1; }
        xwininfo -root -tree | grep -q "\"Corvane Control\"" || { echo "no window of its title"; status=1; }
        xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >/tmp/spin.png
        # The commonest colour is the background; the cube and its picture are the others.
        read -r colours cube < <(pngtopnm /tmp/spin.png | ppmhist -noheader |
            awk "{ n++; if (NR > 1) c += \$5 } END { print n, c }")
        echo "== corvane-spin: up after 8 s; $colours colours on the screen, $cube pixels not background"
        ((colours >= 8 && cube >= 1280 * 720 * 3 / 100)) || status=1
        kill $spin $xvfb 2>/dev/null || true
        exit $status' || status=$?
    cp "$root/tmp/spin.png" "$work/$release-package-spin.png" 2>/dev/null || true
    echo "== package on $release: exit status $status"
    return $status
}

# What a run's log says in short: how it ended, the totals of each test run, the fuzzers, the
# first error, and why what skipped skipped (gtest's reasons, from the log and ctest's own).
summary() {
    local log=$1 root=$2
    grep -E '^== (home|make test)' "$log" | sed 's/^== /  /'
    grep -E '^firmware/[a-z0-9-]+: flash|^[0-9]+% tests passed|^\[  (PASSED|FAILED|SKIPPED) +\] [0-9]+ test|^fuzz_[a-z]+: ' \
        "$log" | sed 's/^/  /'
    grep -m 3 -E '^make(\[[0-9]+\])?: \*\*\*|^E: ' "$log" | sed 's/^/  /'
    awk '/^The following tests FAILED:/ {on = 1; print "  " $0; next}
         on && /^[ \t]+[0-9]+ - / {print "  " $0; next} {on = 0}' "$log"
    cat "$log" "$root"/{root,home/*}/corvane/build/Testing/Temporary/LastTest.log 2>/dev/null |
        awk '/: Skipped$/ {getline; print}' | sort | uniq -c | sed 's/^ */  skipped: /'
}

for release in "${releases[@]}"; do
    for who in root user package; do
        [[ $who != package || $release != "${releases[0]}" ]] || continue
        cp -a "$work/bases/$release" "$work/$release-$who"
        roots+=("$work/$release-$who")
    done
done
rm -rf "$work/bases"
say "four runs of make test side by side, JOBS=$jobs each; logs in $work/<release>-<who>.log"
names=()
for release in "${releases[@]}"; do
    for who in root user; do
        run_stage "$release" "$who" &
        stage_pids+=($!)
        names+=("$release-$who")
    done
done

failed=0
# Once the first release's root run has built the package, it goes on the others.
package_pids=() package_names=()
finish() {
    local name=$1 status=$2
    if ((status == 0)); then say "$name: passed"; else say "$name: FAILED (exit status $status)"; failed=1; fi
    summary "$work/$name.log" "$work/$name" || true
}
for i in "${!stage_pids[@]}"; do
    status=0
    wait "${stage_pids[$i]}" || status=$?
    name=${names[$i]}
    finish "$name" "$status"
    if [[ $name == "${releases[0]}-root" ]]; then
        deb=$(ls "$work/$name"/root/corvane/build/corvane_*.deb 2>/dev/null | head -n 1 || true)
        if [[ -n $deb ]]; then cp "$deb" "$work/"; deb=$work/$(basename "$deb"); fi
        for release in "${releases[@]:1}"; do
            if [[ -z $deb ]]; then say "$release-package: no package was built on ${releases[0]}"; failed=1; continue; fi
            package_stage "$release" "$deb" &
            stage_pids+=($!)
            package_pids+=($!) package_names+=("$release-package")
        done
    fi
    release_root "$work/$name"
    if ((status == 0)) && [[ -z ${FRESH_KEEP:-} ]]; then rm -rf "$work/$name"; fi
done
for i in "${!package_pids[@]}"; do
    status=0
    wait "${package_pids[$i]}" || status=$?
    finish "${package_names[$i]}" "$status"
    grep -E '^== ' "$work/${package_names[$i]}.log" | sed 's/^== /  /'
    release_root "$work/${package_names[$i]}"
    if ((status == 0)) && [[ -z ${FRESH_KEEP:-} ]]; then rm -rf "$work/${package_names[$i]}"; fi
done
exit $failed
}
