// A private /dev with a pseudo-terminal standing in for the board's serial device.

#include "fakedev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <termios.h>
#include <unistd.h>

static bool g_entered = false;
static int g_hostDev = -1;         // the host's /dev, under our tmpfs: new ptys come from its ptmx
static dev_t g_devTmpfs = 0;       // device of our tmpfs on /dev: the only place we create files
static bool g_privatePts = false;  // /dev/pts is a devpts instance of our own

// What the creator keeps of each line: its own slave descriptor, and the opens of others.
struct Line {
    int slave = -1;
    int events = -1;  // inotify on the slave's node
    int opens = 0;
};
static std::map<int, Line> g_lines;  // by master

static std::string failure(const std::string &what, int error)
{
    return what + ": " + std::strerror(error);
}

static bool writeProcFile(const char *path, const std::string &text, std::string &reason)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = failure(std::string("cannot open ") + path, errno);
        return false;
    }
    ssize_t n = write(fd, text.data(), text.size());
    int error = errno;
    close(fd);
    if (n != ssize_t(text.size())) {
        reason = failure(std::string("cannot write ") + path, error);
        return false;
    }
    return true;
}

static std::string readSysctl(const char *path)
{
    std::ifstream in(path);
    std::string value;
    if (!(in >> value)) return "";
    return value;
}

// Why a user namespace was refused, as far as the usual switches tell.
static std::string userNamespaceHint()
{
    if (readSysctl("/proc/sys/kernel/unprivileged_userns_clone") == "0")
        return " (kernel.unprivileged_userns_clone is 0)";
    if (readSysctl("/proc/sys/user/max_user_namespaces") == "0") return " (user.max_user_namespaces is 0)";
    if (readSysctl("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
        return " (kernel.apparmor_restrict_unprivileged_userns is 1)";
    return " (perhaps refused by a container's seccomp profile, or this is a chroot)";
}

// Inside the user namespace we are uid 0, and Mesa, which takes its shader cache's folder from
// XDG_CACHE_HOME or else from the passwd entry of its uid, would try root's home. The user's own
// cache folder, named while we are still the user.
static void keepUserCache(uid_t uid)
{
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return;
    std::string home;
    if (const char *h = std::getenv("HOME"); h && h[0] == '/') home = h;
    else if (const passwd *pw = getpwuid(uid); pw && pw->pw_dir && pw->pw_dir[0] == '/') home = pw->pw_dir;
    if (!home.empty()) setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
}

static bool enterNamespace(std::string &reason)
{
    int rootError = 0;
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) == 0) return true;
        rootError = errno;  // root without CAP_SYS_ADMIN, e.g. in a container: try a user namespace
    }

    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        int error = errno;
        if (error == EINVAL) reason = "cannot enter a private namespace: the process already runs several threads";
        else if (rootError != 0)
            reason = failure("cannot enter a private mount namespace as root", rootError) +
                     ", and a user namespace was refused too" + userNamespaceHint();
        else reason = failure("not root, and a user namespace was refused", error) + userNamespaceHint();
        return false;
    }
    keepUserCache(uid);
    // The maps come first: until they exist we are nobody inside the namespace.
    if (!writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n", reason)) return false;
    if (!writeProcFile("/proc/self/setgroups", "deny\n", reason)) return false;
    if (!writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n", reason)) return false;
    return true;
}

struct DevEntry {
    std::string name;
    mode_t mode;
    std::string link;
};

static bool listDev(int dirfd, std::vector<DevEntry> &entries, std::string &reason)
{
    int listfd = dup(dirfd);
    DIR *dir = listfd < 0 ? nullptr : fdopendir(listfd);
    if (!dir) {
        reason = failure("cannot list /dev", errno);
        if (listfd >= 0) close(listfd);
        return false;
    }
    while (dirent *d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
        DevEntry entry = {name, st.st_mode, ""};
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlinkat(dirfd, name.c_str(), target, sizeof target - 1);
            if (n < 0) continue;
            entry.link.assign(target, size_t(n));
        }
        entries.push_back(entry);
    }
    closedir(dir);
    return true;
}

// Entries without which programs inside would misbehave; others are copied when they can be.
static bool essential(const std::string &name)
{
    static const char *names[] = {"null", "zero", "full", "random", "urandom", "tty", "ptmx", "pts"};
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

static bool copyEntry(int olddev, const DevEntry &entry, std::string &reason)
{
    const std::string target = "/dev/" + entry.name;
    const std::string source = "/proc/self/fd/" + std::to_string(olddev) + "/" + entry.name;

    // The host's ptmx bound alone finds no "pts" beside it (ENOENT): point at the devpts one.
    const bool ptmx = entry.name == "ptmx" && S_ISCHR(entry.mode);
    if (S_ISLNK(entry.mode) || ptmx) {
        if (symlink(ptmx ? "pts/ptmx" : entry.link.c_str(), target.c_str()) != 0) {
            reason = failure("cannot recreate " + target, errno);
            return false;
        }
        return true;
    }
    if (S_ISDIR(entry.mode)) {
        if (mkdir(target.c_str(), entry.mode & 07777) != 0) {
            reason = failure("cannot create " + target, errno);
            return false;
        }
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            reason = failure("cannot bind " + target, errno);
            rmdir(target.c_str());
            return false;
        }
        return true;
    }
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        reason = failure("cannot create " + target, errno);
        return false;
    }
    close(fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        reason = failure("cannot bind " + target, errno);
        unlink(target.c_str());
        return false;
    }
    return true;
}

// GLFW built for both Wayland and X11 tries Wayland first unless XDG_SESSION_TYPE says x11,
// and libwayland then complains of a missing XDG_RUNTIME_DIR on an X display without a
// session (ssh -X, Xvfb): an X display and no Wayland one is an X11 session.
static void nameX11Session()
{
    const char *x = std::getenv("DISPLAY"), *wayland = std::getenv("WAYLAND_DISPLAY"),
               *session = std::getenv("XDG_SESSION_TYPE");
    if (x && *x && !(wayland && *wayland) && !(session && *session)) setenv("XDG_SESSION_TYPE", "x11", 1);
}

// Without this our mounts would travel back to the host's namespace. Only the mount that our
// tmpfs lands on is made private: /dev when it is a mount point, else the root's, which then
// holds /dev. All of / would fail with EINVAL in a chroot, where / is no mount point.
static bool makeDevPrivate(std::string &reason)
{
    if (mount(nullptr, "/dev", nullptr, MS_PRIVATE, nullptr) == 0) return true;
    const int devError = errno;
    if (devError == EINVAL && mount(nullptr, "/", nullptr, MS_PRIVATE, nullptr) == 0) return true;
    if (devError == EINVAL && errno == EINVAL)
        reason = "cannot make the mounts private: neither /dev nor / is a mount point (a chroot? bind-mount "
                 "its root or its /dev onto itself)";
    else reason = failure("cannot make the mounts private", devError);
    return false;
}

bool fakedevEnter(std::string &reason)
{
    if (g_entered) return true;
    nameX11Session();
    if (!enterNamespace(reason)) return false;

    if (!makeDevPrivate(reason)) return false;

    int olddev = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (olddev < 0) {
        reason = failure("cannot open /dev", errno);
        return false;
    }
    std::vector<DevEntry> entries;
    if (!listDev(olddev, entries, reason)) {
        close(olddev);
        return false;
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
        reason = failure("cannot mount a tmpfs on /dev", errno);
        close(olddev);
        return false;
    }
    struct statfs fs;
    struct stat st;
    if (statfs("/dev", &fs) != 0 || fs.f_type != TMPFS_MAGIC || stat("/dev", &st) != 0) {
        reason = "the tmpfs on /dev did not take";
        close(olddev);
        return false;
    }
    g_devTmpfs = st.st_dev;

    for (const DevEntry &entry : entries) {
        std::string why;
        if (!copyEntry(olddev, entry, why) && essential(entry.name)) {
            reason = why;
            close(olddev);
            return false;
        }
    }
    g_hostDev = olddev;
    g_entered = true;
    return true;
}

bool fakedevPrivatePtys(std::string &reason)
{
    if (!g_entered) {
        reason = "the private /dev has not been set up";
        return false;
    }
    if (g_privatePts) return true;
    // ptmxmode: a user-namespace root may open it; no gid=, which such a namespace may not map.
    umount2("/dev/pts", MNT_DETACH);
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0) {
        reason = failure("cannot mount a devpts instance of our own on /dev/pts", errno);
        // The host's again, as before.
        mount(("/proc/self/fd/" + std::to_string(g_hostDev) + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND | MS_REC,
              nullptr);
        return false;
    }
    g_privatePts = true;
    return true;
}

// Only paths whose directory is our tmpfs: anything else would land on the host.
static bool checkPlace(const std::string &path, std::string &reason)
{
    if (!g_entered) {
        reason = "the private /dev has not been set up";
        return false;
    }
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == path.size() - 1) {
        reason = path + " is not an absolute path to a file";
        return false;
    }
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || st.st_dev != g_devTmpfs) {
        reason = path + " is not inside the private /dev";
        return false;
    }
    return true;
}

bool fakedevRemove(const std::string &path, std::string &reason)
{
    if (!checkPlace(path, reason)) return false;
    while (umount2(path.c_str(), MNT_DETACH) == 0) {}
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        reason = failure("cannot remove " + path, errno);
        return false;
    }
    return true;
}

// An empty file in the tmpfs, ready to carry a bind mount.
static bool makeMountPoint(const std::string &path, std::string &reason)
{
    if (!fakedevRemove(path, reason)) return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        reason = failure("cannot create " + path, errno);
        return false;
    }
    close(fd);
    return true;
}

int fakedevOpenPty(std::string &slaveName, std::string &reason)
{
    // Inside, through the host's /dev rather than ours: its ptmx sits beside its pts, and it is a
    // node that a user-namespace root may open, unlike devpts' own ptmx (usually mode 000).
    // Our own instance's ptmx has the mode we gave it.
    int master = g_privatePts ? open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC)
                 : g_entered  ? openat(g_hostDev, "ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC)
                              : open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        reason = failure("cannot open a pseudo-terminal", errno);
        return -1;
    }
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        reason = failure("cannot unlock the pseudo-terminal", errno);
        close(master);
        return -1;
    }
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        reason = failure(std::string("cannot open ") + name, errno);
        close(master);
        return -1;
    }
    // Raw at once: bytes sent before the program configures the line must not be cooked or echoed.
    termios tty;
    if (tcgetattr(slave, &tty) != 0) {
        reason = failure("cannot read the pseudo-terminal's settings", errno);
        close(slave);
        close(master);
        return -1;
    }
    cfmakeraw(&tty);
    if (tcsetattr(slave, TCSANOW, &tty) != 0) {
        reason = failure("cannot make the pseudo-terminal raw", errno);
        close(slave);
        close(master);
        return -1;
    }
    // Opens and closes of the slave by others, whatever path they use: a bind mount shares the inode.
    Line line;
    line.slave = slave;
    line.events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (line.events >= 0 && inotify_add_watch(line.events, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        close(line.events);
        line.events = -1;
    }
    g_lines[master] = line;
    slaveName = name;
    return master;
}

bool fakedevLineHeld(int master)
{
    auto it = g_lines.find(master);
    if (it == g_lines.end() || it->second.events < 0) return true;
    Line &line = it->second;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(line.events, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const inotify_event *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & IN_OPEN) line.opens++;
            if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && line.opens > 0 && --line.opens == 0)
                tcflush(line.slave, TCIFLUSH);
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return line.opens > 0;
}

int fakedevCreatePty(const std::string &path, std::string &reason)
{
    if (!checkPlace(path, reason)) return -1;
    std::string name;
    int master = fakedevOpenPty(name, reason);
    if (master < 0) return -1;
    if (!makeMountPoint(path, reason)) {
        fakedevHangUp(master);
        return -1;
    }
    if (mount(name.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        reason = failure("cannot bind " + name + " to " + path, errno);
        unlink(path.c_str());
        fakedevHangUp(master);
        return -1;
    }
    return master;
}

bool fakedevPlaceFile(const std::string &path, const std::string &source, std::string &reason)
{
    if (!checkPlace(path, reason) || !makeMountPoint(path, reason)) return false;
    if (!source.empty() && mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        reason = failure("cannot bind " + source + " to " + path, errno);
        unlink(path.c_str());
        return false;
    }
    return true;
}

void fakedevHangUp(int master)
{
    auto it = g_lines.find(master);
    if (it != g_lines.end()) {
        close(it->second.slave);
        if (it->second.events >= 0) close(it->second.events);
        g_lines.erase(it);
    }
    if (master >= 0) close(master);
}
