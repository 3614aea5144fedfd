// The default command's working folder, made and checked without trusting its path twice.

#include "workdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"

static const char *PICTURE = "zozuvivuzura.png";

// The data folder: $XDG_DATA_HOME when absolute (a relative one is to be ignored), else
// ~/.local/share, with the home from the password database when HOME is unset. Never a
// shared folder such as /tmp.
static std::string dataHome(std::string &why)
{
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    std::string home;
    if (const char *h = std::getenv("HOME"); h && h[0] == '/') home = h;
    else if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') home = pw->pw_dir;
    if (home.empty()) {
        why = "no folder of the user's own for the program's files: HOME is unset and the password database "
              "names no home for uid " +
              std::to_string(getuid());
        return "";
    }
    mkdir((home + "/.local").c_str(), 0700);
    return home + "/.local/share";
}

static bool copyInto(int dir, const std::string &source)
{
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const std::string part = std::string(PICTURE) + ".part";
    unlinkat(dir, part.c_str(), 0);  // left by a copy cut short: the folder is ours alone
    const int out = openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    char buffer[65536];
    for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        for (ssize_t done = 0; ok && n > 0 && done < n;) {
            const ssize_t w = write(out, buffer + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w;
        }
        ok = ok && n > 0;
    }
    close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    if (ok && renameat(dir, part.c_str(), dir, PICTURE) == 0) return true;
    if (out >= 0) unlinkat(dir, part.c_str(), 0);
    return false;
}

Workdir prepareWorkdir(const std::vector<std::string> &sources, std::string &why)
{
    Workdir w;
    if (access(PICTURE, R_OK) == 0) {
        w.path = ".";
        return w;
    }
    const std::string base = dataHome(why);
    if (base.empty()) return w;
    const std::string path = base + "/corvane";
    mkdir(base.c_str(), 0700);
    mkdir(path.c_str(), 0700);
    const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dir < 0 || fstat(dir, &st) != 0) {
        const int error = errno;
        struct stat named;
        // O_NOFOLLOW says ELOOP for a link, O_DIRECTORY ENOTDIR for a link to a folder.
        const bool link = lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
        why =
            "cannot use " + path + " as the program's folder: " +
            (link
                 ? std::string("it is a symbolic link, which is never followed; remove it, and the folder is made anew")
                 : std::strerror(error));
        if (dir >= 0) close(dir);
        return w;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        why = "will not use " + path + " as the program's folder: " +
              (st.st_uid != geteuid() ? "it belongs to another user" : "others may write to it") +
              "; a stranger could swap its files. Make it yours alone (chmod go-w), or remove it";
        close(dir);
        return w;
    }
    w.path = path;
    w.fd = dir;
    if (faccessat(dir, PICTURE, R_OK, 0) == 0) return w;
    for (const std::string &source : sources)
        if (copyInto(dir, source)) return w;
    why = "the cube's picture " + std::string(PICTURE) + " was found neither here nor beside the program";
    return w;
}

Workdir defaultWorkdir(std::string &why)
{
    const std::string self = selfDir(), picture = PICTURE;
    std::vector<std::string> sources = {self + "/" + picture, self + "/../../share/corvane/" + picture};
    // The sources only from the build tree (its real path, as selfDir's): an installed program
    // keeps to its own tree.
    char *tree = realpath(CORVANE_BUILD_TREE, nullptr);
    if (tree && self.rfind(std::string(tree) + "/", 0) == 0)
        sources.insert(sources.end(), {self + "/../run/" + picture, CORVANE_PICTURE_SOURCE});
    std::free(tree);
    return prepareWorkdir(sources, why);
}
