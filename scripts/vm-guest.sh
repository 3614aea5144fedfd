#!/usr/bin/env bash
# The guest's half of make vm-test, run as root by a unit once the system is up, from the
# payload disk (/payload: this script, the package, bridge_test). It follows the host on
# /dev/ttyS1 ("host: WHAT" in, "vm: WHAT" out) and writes its record to the results disk:
#   session.txt   loginctl's sessions and the seat user's, id of the user
#   udev.txt      udevadm monitor's events for tty and usb
#   bridge.err    corvane-bridge's lines, run as the seat user with --wait before the board
#   reader.out    the reading lines of corvane-control's own acquisition thread (bridge_test --reader)
#   board.cvcap   the board's bytes as the bridge read them (--record)
#   facl-*.txt    getfacl of the board's node, udevadm info with its tags and properties
#   steps.txt     each step's outcome; tests.txt the formerly skipped tests' output
set -uo pipefail
user=seat
results=/results
mkdir -p "$results"
mount /dev/vdc "$results" || exit 1
chmod 0777 "$results"
exec >>"$results/guest.log" 2>&1

stty -F /dev/ttyS1 raw -echo 115200
exec 3<>/dev/ttyS1
mark() { echo "$(cut -d' ' -f1 /proc/uptime) vm: $*" >>"$results/steps.txt"; sync; echo "vm: $*" >&3; }
note() { echo "$*" >>"$results/steps.txt"; }
# Waits for the host's line "host: $1".
hear() { local line; while read -r line <&3; do [[ ${line%$'\r'} == "host: $1" ]] && return 0; done; return 1; }
# Waits up to $3 seconds for text $2 in file $1.
wait_text() {
    local end=$((SECONDS + $3))
    while ((SECONDS <= end)); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
    note "no '$2' in $1 within $3 s: $(ls -l /dev/ttyUSB* 2>&1)"
    return 1
}
as_user() { runuser -u "$user" -- env HOME=/home/$user LD_LIBRARY_PATH=/usr/lib/corvane "$@"; }

# The record reaches the disk as it is written, so that a run the host gives up on can be read.
while sleep 2; do sync; done &
mark "booted $(cut -d' ' -f1 /proc/uptime)"
systemd-analyze >"$results/boot.txt" 2>&1

# ---- the seat --------------------------------------------------------------------------------
for ((i = 0; i < 600; i++)); do
    [[ $(loginctl show-user "$user" -p State --value 2>/dev/null) == active ]] && break
    sleep 0.1
done
{
    loginctl list-sessions --no-legend
    session=$(loginctl show-user "$user" -p Display --value)
    loginctl show-session "$session" -p Name -p Seat -p TTY -p Type -p Class -p State -p Active
    id "$user"
} >"$results/session.txt" 2>&1
udevadm monitor --udev --property --subsystem-match=tty --subsystem-match=usb >"$results/udev.txt" 2>&1 &
monitor=$!
sleep 0.5

# ---- what the menu runs, the board not yet there -----------------------------------------------
cp /payload/bridge_test /tmp/reader && chmod 0755 /tmp/reader
runuser -u "$user" -- env HOME=/home/$user LD_LIBRARY_PATH=/usr/lib/corvane \
    corvane-bridge --wait --notify --record "$results/board.cvcap" -- /tmp/reader --reader 3600 \
    >"$results/reader.out" 2>"$results/bridge.err" &
runner=$!
wait_text "$results/bridge.err" "waiting for a board" 60 || note "no waiting line"
mark waiting

# Each plug: found, a reading from this plug on, and then unplugged (the first time).
for n in 1 2; do
    [[ $n == 1 ]] && found="board found at /dev/ttyUSB0" || found="board back at /dev/ttyUSB0"
    wait_text "$results/bridge.err" "$found" 60 && mark "found $n" || { mark "found $n never"; }
    lines=$(grep -c '^w: ' "$results/reader.out" || true)
    for ((i = 0; i < 300; i++)); do
        (( $(grep -c '^w: ' "$results/reader.out" || true) > lines )) && break
        sleep 0.01
    done
    mark "reading $n"
    if [[ $n == 1 ]]; then
        getfacl -p /dev/ttyUSB0 >"$results/facl-plugged.txt" 2>&1
        udevadm info /dev/ttyUSB0 >>"$results/facl-plugged.txt" 2>&1
        wait_text "$results/bridge.err" "board unplugged from /dev/ttyUSB0" 60 || note "no unplugged line"
        mark "unplugged 1"
    fi
done

# ---- a second reader on the real tty -----------------------------------------------------------
hear second-reader
as_user cat /dev/ttyUSB0 >/dev/null 2>"$results/second-seat.txt"
note "second reader as $user: exit $? ($(cat "$results/second-seat.txt"))"
timeout 2 cat /dev/ttyUSB0 >/dev/null &
other=$!
wait_text "$results/bridge.err" "was opened by" 10 && note "second reader as root: told" ||
    note "second reader as root: not told"
wait_text "$results/bridge.err" "| also open in" 10 && note "status line: shared" || note "status line: not shared"
wait "$other"
mark "second-reader done"

hear finish
# The bridge itself, runuser's child: it passes the signal on to its command and sums up.
kill -TERM "$(pgrep -P "$runner")"
wait "$runner"
note "bridge: exit $?"
mark finished

# ---- the formerly skipped tests, with a running udev -----------------------------------------
CI=true LD_LIBRARY_PATH=/usr/lib/corvane /tmp/reader --gtest_filter=Bridge.HotPlugEventsArriveThroughLibudev >"$results/tests.txt" 2>&1
note "Bridge.HotPlugEventsArriveThroughLibudev: exit $?"

# The package's postrm and postinst with udev running and the board plugged in.
facl() {
    { echo "== $1"; getfacl -p /dev/ttyUSB0; udevadm info /dev/ttyUSB0 | grep -E 'ID_MM_DEVICE_IGNORE|TAGS'
      as_user sh -c 'exec 3<>/dev/ttyUSB0 && echo "the seat user opens it"' 2>&1; } >>"$results/facl-package.txt" 2>&1
}
facl installed
dpkg -r corvane >"$results/dpkg.txt" 2>&1
note "dpkg -r: exit $?"
facl removed
mark replug
hear replugged
for ((i = 0; i < 500; i++)); do [[ -c /dev/ttyUSB0 ]] && udevadm settle && break; sleep 0.02; done
facl "removed, replugged"
dpkg -i /payload/corvane.deb >>"$results/dpkg.txt" 2>&1
note "dpkg -i: exit $?"
udevadm settle
facl "installed again"

# ---- the speed an open asks for, on the host's tty ---------------------------------------------
mark probe
for ((i = 0; i < 1000; i++)); do [[ -c /dev/ttyUSB1 ]] && break; sleep 0.02; done
udevadm settle
stty -F /dev/ttyUSB1 9600
mark "probe at 9600"
hear probe-go
as_user corvane-bridge --device /dev/ttyUSB1 --check --seconds 1 >"$results/probe.txt" 2>&1
note "probe check: exit $?"
mark "probe checked"
hear probe-done

# ---- a board that vanishes while the bridge writes to it ---------------------------------------
runuser -u "$user" -- env HOME=/home/$user corvane-bridge --device /dev/ttyUSB1 --no-notify -- \
    sh -c 'while echo corvane; do sleep 0.01; done >/dev/ttyACM1' 2>"$results/midwrite.err" &
runner=$!
wait_text "$results/midwrite.err" "relaying /dev/ttyUSB1" 30 || true
mark writing
hear probe-gone
wait_text "$results/midwrite.err" "board unplugged from /dev/ttyUSB1" 30 && note "mid-write: unplugged told" ||
    note "mid-write: unplugged not told"
sleep 1
bridge=$(pgrep -P "$runner")
kill -0 "$bridge" 2>/dev/null && note "mid-write: the bridge runs on" || note "mid-write: the bridge ended"
kill -TERM "$bridge"
wait "$runner"
note "mid-write: exit $?"
mark "mid-write done"

kill "$monitor"
journalctl -b --no-pager >"$results/journal.txt" 2>&1
sync
mark "done"
umount "$results"
systemctl poweroff
