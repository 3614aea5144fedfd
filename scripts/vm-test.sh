#!/usr/bin/env bash
# make vm-test: the package on a real Linux USB serial stack. Boots Debian 12 in qemu (TCG: KVM
# does not work here), with the package installed and a user who is not in dialout logged in on
# tty1, so that logind gives the seat an active session and the udev rule's uaccess applies.
# The host plays the board: a qemu FTDI FT232 (usb-serial on xHCI) whose bytes come from
# scripts/vm-board.py through board.sock, plugged and unplugged over QMP. The guest
# (scripts/vm-guest.sh) runs, as that user, what the menu runs, corvane-bridge --wait, with the
# program's own reader in place of the window, and the tests a machine without udev or a seat
# skips. The checks read the guest's record; the figures go to standard output.
#
# Usage: scripts/vm-test.sh BUILD_DIR     (make vm-test; the package must be built)
# Everything lives under BUILD_DIR/vm: the guest's root, cached per guest recipe, its disk image
# cached per package (version and checksum), each run's files in BUILD_DIR/vm/run. Exit status
# 0 when every check passed, 1 when one failed, 77 when this machine cannot run it (the reason
# on one line).
set -euo pipefail
{
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build}")
vm=$build/vm
run=$vm/run
say() { echo "vm-test: $*"; }
cannot() { say "cannot run here: $*"; exit 77; }

# What the host needs, and what the guest gets besides the package's own dependencies.
host_packages=(qemu-system-x86 debootstrap e2fsprogs python3)
guest_packages=(systemd-sysv udev kmod linux-image-amd64 procps dbus libpam-systemd acl libxtst6 libx11-6)

# ---- what this machine must allow ------------------------------------------------------------
deb=$(ls "$build"/corvane_*_amd64.deb 2>/dev/null | head -n 1 || true)
[[ -n $deb ]] || cannot "no package in $build: make deb first"
missing=()
for tool in qemu-system-x86_64 debootstrap mke2fs debugfs python3; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
    [[ $(id -u) == 0 ]] || cannot "${missing[*]} missing, and installing them needs root"
    say "installing ${host_packages[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${host_packages[@]}" >/dev/null ||
        cannot "apt-get could not install ${host_packages[*]}"
fi
source "$here/scripts/apt-archive.sh"

# ---- the guest's root, cached per recipe -----------------------------------------------------
# The recipe is this script's guest part and the guest's configuration below: a change to
# either makes a new root.
recipe=$( { echo "${guest_packages[*]}"; sed -n '/^# ---- guest configuration/,/^# ---- end of guest configuration/p' "$0"; } |
    sha256sum | cut -c1-12)
base=$vm/base-$recipe
version=$(dpkg-deb -f "$deb" Version)
image=$vm/guest-$version-$(sha256sum "$deb" | cut -c1-12)-$recipe.img

# Runs a command in root, with /proc, /sys and /dev, in a mount namespace of its own.
in_root() {
    local root=$1; shift
    unshare --mount --propagation private bash -c '
        root=$1; shift
        mount -t proc proc "$root/proc" && mount --rbind /sys "$root/sys" && mount --rbind /dev "$root/dev" &&
        chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' \
        in_root "$root" "$@"
}

make_base() {
    [[ $(id -u) == 0 ]] || cannot "making the guest's root needs root (debootstrap, chroot)"
    local uri tmp=$base.tmp
    uri=$(archive_uri) || cannot "no Debian archive in the machine's apt configuration"
    rm -rf "$tmp"
    mkdir -p "$vm"
    say "debootstrap of bookworm with ${guest_packages[*]} (a few minutes, once per recipe)"
    local list
    list=$(IFS=,; echo "${guest_packages[*]}")
    debootstrap --variant=minbase --include="$list" bookworm "$tmp" "$uri" >"$vm/debootstrap.log" 2>&1 ||
        { tail -20 "$vm/debootstrap.log"; say "debootstrap failed: $vm/debootstrap.log"; exit 1; }
    # The machine's own apt settings, without which apt may refuse the archive's Release files.
    for f in /etc/apt/apt.conf.d/*; do
        dpkg-query -S "$f" >/dev/null 2>&1 || cp -a "$f" "$tmp/etc/apt/apt.conf.d/"
    done
    configure_guest "$tmp"
    rm -rf "$base"
    mv "$tmp" "$base"
}

# ---- guest configuration ---------------------------------------------------------------------
configure_guest() {
    local root=$1
    echo corvane-vm >"$root/etc/hostname"
    echo "127.0.1.1 corvane-vm" >>"$root/etc/hosts"
    printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$root/etc/fstab"
    # The seat user: no dialout, no sudo; logged in on tty1 at boot.
    in_root "$root" useradd --create-home --shell /bin/bash seat
    mkdir -p "$root/etc/systemd/system/getty@tty1.service.d"
    cat >"$root/etc/systemd/system/getty@tty1.service.d/autologin.conf" <<'EOF'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin seat --noclear %I $TERM
EOF
    # The guest's part of the test, from the payload disk, once the system is up.
    cat >"$root/etc/systemd/system/corvane-vm-test.service" <<'EOF'
[Unit]
Description=corvane vm-test, the guest's part
After=multi-user.target systemd-logind.service getty@tty1.service
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'mkdir -p /payload && mount -o ro /dev/vdb /payload && exec /bin/bash /payload/vm-guest.sh'
StandardOutput=journal+console
[Install]
WantedBy=multi-user.target
EOF
    ln -sf /etc/systemd/system/corvane-vm-test.service "$root/etc/systemd/system/multi-user.target.wants/"
    # Nothing else that wakes the guest up: it runs under TCG.
    rm -f "$root/etc/systemd/system/timers.target.wants/"* 2>/dev/null || true
}
# ---- end of guest configuration --------------------------------------------------------------

make_image() {
    [[ -d $base ]] || make_base
    [[ $(id -u) == 0 ]] || cannot "installing the package into the guest's root needs root"
    local root=$vm/root.tmp
    rm -rf "$root"
    cp -a "$base" "$root"
    cp "$deb" "$root/tmp/"
    say "installing $(basename "$deb") into the guest"
    in_root "$root" sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends /tmp/'"$(basename "$deb")" \
        >"$vm/install.log" 2>&1 || { tail -20 "$vm/install.log"; say "the package did not install: $vm/install.log"; exit 1; }
    rm -f "$root/tmp/$(basename "$deb")"
    cp "$root"/boot/vmlinuz-* "$vm/vmlinuz-$recipe"
    cp "$root"/boot/initrd.img-* "$vm/initrd-$recipe"
    rm -f "$vm"/guest-*.img
    mke2fs -q -t ext4 -d "$root" -F "$image.tmp" 3G >/dev/null
    mv "$image.tmp" "$image"
    rm -rf "$root"
}

[[ -f $image ]] || make_image
say "guest image $(basename "$image")"

# ---- one run ---------------------------------------------------------------------------------
rm -rf "$run"
mkdir -p "$run/payload"
cp "$here/scripts/vm-guest.sh" "$build/tests/bridge_test" "$run/payload/"
cp "$deb" "$run/payload/corvane.deb"
mke2fs -q -t ext4 -d "$run/payload" -F "$run/payload.img" 64M >/dev/null
mke2fs -q -t ext4 -F "$run/results.img" 256M >/dev/null
# TCG on two cores; the root disk is never written (snapshot); the board's FTDI comes later,
# over QMP. qemu's own trace shows what reaches the FTDI: resets, speed, modem lines.
qemu=(qemu-system-x86_64 -accel tcg -m 1024 -smp 2 -display none -no-reboot
    -kernel "$vm/vmlinuz-$recipe" -initrd "$vm/initrd-$recipe"
    -append "root=/dev/vda rw console=ttyS0 panic=-1 quiet"
    -drive "file=$image,if=virtio,format=raw,snapshot=on"
    -drive "file=$run/payload.img,if=virtio,format=raw"
    -drive "file=$run/results.img,if=virtio,format=raw"
    -serial "file:$run/console.log"
    -chardev "socket,id=ctl,path=$run/ctl.sock,server=on,wait=off" -serial chardev:ctl
    -device qemu-xhci,id=xhci
    -chardev "socket,id=b0,path=$run/board.sock,server=on,wait=off"
    -qmp "unix:$run/qmp.sock,server=on,wait=off"
    -nic none
    -msg timestamp=on -trace 'usb_serial_*' -D "$run/trace.log")
say "booting the guest (TCG, 2 cores); its console: $run/console.log"
status=0
python3 "$here/scripts/vm-board.py" "$run" -- "${qemu[@]}" || status=$?
mkdir -p "$run/results"
debugfs -R "rdump / $run/results" "$run/results.img" >/dev/null 2>&1 || true
if ((status != 0)); then
    say "the run did not finish (status $status); the guest's console:"
    tail -30 "$run/console.log"
    [[ -f $run/results/guest.log ]] && tail -30 "$run/results/guest.log"
    exit 1
fi
python3 "$here/scripts/vm-check.py" "$run"
}
