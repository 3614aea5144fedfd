// The board's device through libudev, its opening, and its open failures explained.

#include "device.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <libudev.h>

#include "text.h"

// Where the advice puts a rule for a board of the user's own: a name the package's rule
// (70-corvane.rules) does not have, since a file in /etc replaces the package's of the same
// name whole, and read before 73-seat-late.rules turns the uaccess tag into access.
static const char *const LOCAL_UDEV_RULE = "/etc/udev/rules.d/71-corvane-local.rules";

static struct udev *g_udev = nullptr;
static struct udev_monitor *g_monitor = nullptr;

static struct udev *udevHandle()
{
    if (!g_udev) g_udev = udev_new();
    return g_udev;
}

// A device's USB strings come from the board: made safe to print.
static std::string value(const char *s)
{
    return s ? escapeText(s) : "";
}

static bool fill(struct udev_device *dev, SerialDevice &out)
{
    struct udev_device *usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    if (!usb || !udev_device_get_devnode(dev)) return false;
    out = SerialDevice();
    out.node = udev_device_get_devnode(dev);
    out.vendorId = value(udev_device_get_sysattr_value(usb, "idVendor"));
    out.productId = value(udev_device_get_sysattr_value(usb, "idProduct"));
    out.serial = value(udev_device_get_sysattr_value(usb, "serial"));
    out.vendor = value(udev_device_get_sysattr_value(usb, "manufacturer"));
    out.product = value(udev_device_get_sysattr_value(usb, "product"));
    // The by-id links come from udev's database, present only where udev runs.
    for (struct udev_list_entry *e = udev_device_get_devlinks_list_entry(dev); e; e = udev_list_entry_get_next(e)) {
        const std::string link = udev_list_entry_get_name(e);
        if (link.rfind("/dev/serial/by-id/", 0) == 0) out.byId = link;
    }
    return true;
}

std::vector<SerialDevice> listUsbSerial()
{
    std::vector<SerialDevice> devices;
    struct udev *udev = udevHandle();
    if (!udev) return devices;
    struct udev_enumerate *en = udev_enumerate_new(udev);
    udev_enumerate_add_match_subsystem(en, "tty");
    udev_enumerate_scan_devices(en);
    for (struct udev_list_entry *e = udev_enumerate_get_list_entry(en); e; e = udev_list_entry_get_next(e)) {
        struct udev_device *dev = udev_device_new_from_syspath(udev, udev_list_entry_get_name(e));
        SerialDevice d;
        if (dev && fill(dev, d)) devices.push_back(d);
        if (dev) udev_device_unref(dev);
    }
    udev_enumerate_unref(en);
    return devices;
}

bool describeDevice(const std::string &path, SerialDevice &device)
{
    struct stat st;
    struct udev *udev = udevHandle();
    if (!udev || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    struct udev_device *dev = udev_device_new_from_devnum(udev, 'c', st.st_rdev);
    if (!dev) return false;
    const bool ok = fill(dev, device);
    udev_device_unref(dev);
    return ok;
}

std::string deviceTable(const std::vector<SerialDevice> &devices)
{
    std::string text;
    char line[512];
    std::snprintf(line, sizeof line, "  %-14s %-9s %-16s %-24s %s\n", "device", "VID:PID", "serial", "vendor, product",
                  "by-id name");
    text += line;
    for (const SerialDevice &d : devices) {
        std::snprintf(line, sizeof line, "  %-14s %-9s %-16s %-24s %s\n", d.node.c_str(),
                      (d.vendorId + ":" + d.productId).c_str(), d.serial.empty() ? "-" : d.serial.c_str(),
                      (d.vendor + ", " + d.product).c_str(), d.byId.empty() ? "-" : d.byId.c_str());
        text += line;
    }
    return text;
}

static bool hexId(const std::string &s)
{
    if (s.size() != 4) return false;
    for (char c : s)
        if (!std::isxdigit((unsigned char)c)) return false;
    return true;
}

bool parseUsbId(const std::string &text, SerialDevice &want)
{
    const std::size_t a = text.find(':');
    if (a == std::string::npos) return false;
    const std::size_t b = text.find(':', a + 1);
    want.vendorId = text.substr(0, a);
    want.productId = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    want.serial = b == std::string::npos ? "" : text.substr(b + 1);
    for (std::string *s : {&want.vendorId, &want.productId})
        for (char &c : *s) c = char(std::tolower((unsigned char)c));
    return hexId(want.vendorId) && hexId(want.productId);
}

bool sameBoard(const SerialDevice &want, const SerialDevice &device)
{
    if (!want.byId.empty() && want.byId == device.byId) return true;
    return want.vendorId == device.vendorId && want.productId == device.productId &&
           (want.serial.empty() || want.serial == device.serial);
}

int openBoard(const std::string &path, unsigned long baud)
{
    // A file that is no device is never opened for writing: it cannot be a board.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
        errno = ENOTTY;
        return -1;
    }
    // Non-blocking, so a modem line without carrier cannot hold the open.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The lock before anything else: a line that another program holds keeps its settings and
    // its queue. One call, so raw mode still comes at once.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    // Until raw mode the line discipline takes the board's bytes for typing: a 0x0D becomes
    // 0x0A, a 0x03 an interrupt, and all of it is echoed back to the board.
    termios tty;
    if (tcgetattr(fd, &tty) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    cfmakeraw(&tty);
    tty.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    cfsetispeed(&tty, termiosSpeed(baud));
    cfsetospeed(&tty, termiosSpeed(baud));
    if (tcsetattr(fd, TCSANOW, &tty) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    // What came before raw mode and the new speed is damaged, or stale from before the open:
    // dropped, with the echo of it not yet sent.
    tcflush(fd, TCIOFLUSH);
    // One reader, as the program holds its port: later opens are turned away, but root's, which
    // the watch on the node reports instead.
    ioctl(fd, TIOCEXCL);
    return fd;
}

void closeBoard(int fd)
{
    // The flag is the line's, not the descriptor's: it would outlive this close while another
    // program still holds the line, and turn away the next opener.
    ioctl(fd, TIOCNXCL);
    close(fd);
}

int watchOpens(const std::string &path)
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool opensDrain(int fd, int &opened)
{
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        any = true;
        for (ssize_t at = 0; at < n;) {
            const inotify_event *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & IN_OPEN) opened++;
            if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) opened--;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return any;
}

// Whether two nodes are the same device: the same number on the same file system. Each devpts
// instance numbers its pseudo-terminals from 0, so another instance's /dev/pts/1 has the number
// of ours.
static bool sameDevice(const struct stat &a, const struct stat &b)
{
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev && a.st_dev == b.st_dev;
}

std::vector<std::string> holders(const std::string &path)
{
    std::vector<std::string> found;
    struct stat target;
    if (stat(path.c_str(), &target) != 0) return found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    while (dirent *p = readdir(proc)) {
        const char *pid = p->d_name;
        if (*pid < '1' || *pid > '9' || atoi(pid) == getpid()) continue;
        const std::string fdDir = std::string("/proc/") + pid + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (!fds) continue;
        bool holds = false;
        while (dirent *f = readdir(fds)) {
            struct stat st;
            if (f->d_name[0] == '.') continue;
            if (stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && sameDevice(st, target)) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (!holds) continue;
        std::ifstream comm(std::string("/proc/") + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        found.push_back(escapeText(name) + " (pid " + pid + ")");  // any program sets its own name
    }
    closedir(proc);
    return found;
}

NodeIdentity nodeIdentity(const std::string &path)
{
    NodeIdentity id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) id.node = st;
    id.link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    id.holders = holders(path);
    return id;
}

bool sameNode(const NodeIdentity &first, const std::string &path, std::string &why)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        why = path + " is not a device now";
        return false;
    }
    if (!first.link && !sameDevice(st, first.node)) {
        why = path + " is another device now";
        return false;
    }
    for (const std::string &w : holders(path))
        if (std::find(first.holders.begin(), first.holders.end(), w) == first.holders.end()) {
            why = path + " is back, but open in " + w +
                  ", which did not hold the board: another program's "
                  "device at the same name, left alone";
            return false;
        }
    return true;
}

static std::string userName()
{
    const passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::to_string(geteuid());
}

std::string otherHolders(const std::string &path)
{
    std::string text;
    for (const std::string &w : holders(path)) {
        text += "corvane-bridge: warning: " + path + " is also open in " + w +
                ", which may read the board's bytes or write to it\n";
        if (w.rfind("ModemManager", 0) == 0)
            text += "  keep ModemManager away with the udev property ENV{ID_MM_DEVICE_IGNORE}=\"1\" (see the README)\n";
    }
    return text;
}

// What a file that is no serial device is, for the advice.
static std::string kindOf(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "it cannot be looked at";
    return S_ISREG(st.st_mode)    ? "a regular file"
           : S_ISDIR(st.st_mode)  ? "a directory"
           : S_ISFIFO(st.st_mode) ? "a FIFO"
           : S_ISSOCK(st.st_mode) ? "a socket"
           : S_ISBLK(st.st_mode)  ? "a block device"
                                  : "a device that is no terminal";
}

std::string explainOpenFailure(const std::string &path, int error)
{
    if (error == ENOTTY)
        return "cannot open " + path + ": not a serial device (" + kindOf(path) +
               ")\n"
               "  name the board's serial device, such as /dev/ttyACM0 or /dev/ttyUSB0; corvane-bridge --list shows "
               "the USB serial devices present\n";
    std::string text = "cannot open " + path + ": " + std::strerror(error) + "\n";
    if (error == EACCES || error == EPERM) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return text;
        const group *gr = getgrgid(st.st_gid);
        const std::string group = gr ? gr->gr_name : std::to_string(st.st_gid);
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        const passwd *owner = getpwuid(st.st_uid);
        text += "  the device belongs to " + std::string(owner ? owner->pw_name : std::to_string(st.st_uid)) +
                ", group " + group + ", mode " + mode + "\n";
        bool member = getegid() == st.st_gid;
        gid_t groups[256];
        const int n = getgroups(256, groups);
        for (int i = 0; i < n; i++) member = member || groups[i] == st.st_gid;
        const std::string user = userName();
        bool listed = false;  // in the group database, perhaps since after this login
        for (char **m = gr ? gr->gr_mem : nullptr; m && *m; m++) listed = listed || user == *m;
        // A group helps only when its bits give read and write; the root group is never the way.
        const bool groupGrants = (st.st_mode & 0060) == 0060;
        if (!groupGrants) text += "  the mode gives group " + group + " no read and write: joining it would not help\n";
        else if (st.st_gid == 0)
            text += "  only root and group " + group + " may open it; do not join group " + group +
                    ": it grants far more than this device\n";
        else if (member)
            text += "  " + user + " is in group " + group +
                    ", which may read and write it: something else refuses "
                    "(an access control list, a security module)\n";
        else if (listed)
            text += "  " + user + " was added to group " + group +
                    " after this session began: log out and in "
                    "again (or start a shell with newgrp " +
                    group + ")\n";
        else
            text += "  " + user + " is not in group " + group + ": sudo usermod -aG " + group + " " + user +
                    ", then log out and in again\n";
        text += "  or let the logged-in user have it, with a udev rule such as\n"
                "    SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"VID\", ATTRS{idProduct}==\"PID\", TAG+=\"uaccess\"\n"
                "  in " +
                std::string(LOCAL_UDEV_RULE) + "\n";
    } else if (error == EBUSY) {
        const std::vector<std::string> who = holders(path);
        if (who.empty()) {
            text += "  another process holds it under an exclusive open or lock\n";
        } else {
            for (const std::string &w : who) {
                text += "  held by " + w + "\n";
                if (w.rfind("ModemManager", 0) == 0)
                    text += "  ModemManager probes new serial devices as modems; keep it away with the udev "
                            "property ENV{ID_MM_DEVICE_IGNORE}=\"1\" for this board (see the README)\n";
            }
            text += "  end that program, or wait until it lets go\n";
        }
    } else if (error == ENOENT || error == ENODEV || error == ENXIO) {
        const std::vector<SerialDevice> present = listUsbSerial();
        if (present.empty())
            text += "  no USB serial device is present: plug the board in (and check the cable carries data)\n";
        else text += "  the USB serial devices present:\n" + deviceTable(present);
    }
    return text;
}

int monitorOpen()
{
    struct udev *udev = udevHandle();
    // Without udevd nothing would ever arrive: the caller polls instead.
    if (!udev || access("/run/udev/control", F_OK) != 0) return -1;
    g_monitor = udev_monitor_new_from_netlink(udev, "udev");
    if (!g_monitor) return -1;
    udev_monitor_filter_add_match_subsystem_devtype(g_monitor, "tty", nullptr);
    if (udev_monitor_enable_receiving(g_monitor) != 0) {
        udev_monitor_unref(g_monitor);
        g_monitor = nullptr;
        return -1;
    }
    return udev_monitor_get_fd(g_monitor);
}

bool monitorDrain()
{
    bool any = false;
    while (g_monitor) {
        struct udev_device *dev = udev_monitor_receive_device(g_monitor);
        if (!dev) break;
        any = true;
        udev_device_unref(dev);
    }
    return any;
}

bool waitedBoardPresent(const std::string &device, const std::string &usb)
{
    if (!device.empty()) return access(device.c_str(), F_OK) == 0;
    SerialDevice want;
    if (!usb.empty() && !parseUsbId(usb, want)) return true;
    for (const SerialDevice &d : listUsbSerial())
        if (usb.empty() || sameBoard(want, d)) return true;
    return false;
}

bool findWaitedBoard(const std::string &device, const std::string &usb, SerialDevice &want, std::string &path)
{
    if (!device.empty()) {
        if (access(device.c_str(), F_OK) != 0) return false;
        path = device;
        describeDevice(path, want);
        return true;
    }
    SerialDevice ids;
    if (!usb.empty() && !parseUsbId(usb, ids)) return false;
    for (const SerialDevice &d : listUsbSerial())
        if (usb.empty() || sameBoard(ids, d)) {
            want = d;
            path = d.node;
            return true;
        }
    return false;
}
