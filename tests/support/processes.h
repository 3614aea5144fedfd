// What the suites that run our tools as processes share: files read whole, a temporary folder,
// a process with its output in files, and a USB serial board as a test makes one (a
// pseudo-terminal behind a link at a path of the test's choosing, as /dev/ttyUSB0 would be).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator.h"
#include "fakedev.h"
#include "packet.h"

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The console's reading lines, in order.
inline std::string readingLines(const std::string &console)
{
    std::istringstream in(console);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("w: ", 0) == 0) out += line + "\n";
    return out;
}

// Open to all (0755), for a program run as another user.
struct TempDir {
    std::string path;
    TempDir()
    {
        char dir[] = "/tmp/corvane-test-XXXXXX";
        path = mkdtemp(dir) ? dir : "/tmp";
        chmod(path.c_str(), 0755);
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A copy of each file in dir, for another user to run: the build tree may lie in a 0700 home
// (Debian's homes are, root's too), through which nobody else can reach what it holds.
inline std::vector<std::string> reachableCopies(const TempDir &dir, const std::vector<std::string> &files)
{
    std::vector<std::string> copies;
    for (const std::string &file : files) {
        const std::string copy = dir / std::filesystem::path(file).filename().string();
        std::error_code ignored;
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ignored);
        chmod(copy.c_str(), 0755);
        copies.push_back(copy);
    }
    return copies;
}

// "NAME=value" sets, "NAME" removes.
inline void changeEnvironment(const std::vector<std::string> &env)
{
    for (const std::string &v : env) {
        const std::size_t eq = v.find('=');
        if (eq == std::string::npos) unsetenv(v.c_str());
        else setenv(v.substr(0, eq).c_str(), v.c_str() + eq + 1, 1);
    }
}

// A process with its standard output and error in files.
struct Proc {
    pid_t pid = -1;
    std::string out, err;
};

// env as for changeEnvironment.
inline Proc spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err,
                  const char *display = nullptr, const char *workdir = nullptr, const std::vector<std::string> &env = {})
{
    Proc p;
    p.out = out;
    p.err = err;
    p.pid = fork();
    if (p.pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = open("/dev/null", O_RDONLY);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (display) setenv("DISPLAY", display, 1);
        changeEnvironment(env);
        if (workdir && chdir(workdir) != 0) _exit(126);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return p;
}

// Exit status, or -1 when it had to be killed after timeout_ms.
inline int finish(Proc &p, int timeout_ms)
{
    int status = 0;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (waitpid(p.pid, &status, WNOHANG) == p.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(p.pid, SIGKILL);
    waitpid(p.pid, &status, 0);
    return -1;
}

// Runs argv to its end (a minute at most) with its output in dir; its status, and what it wrote.
inline int runToEnd(const std::vector<std::string> &argv, const TempDir &dir, std::string &out, std::string &err)
{
    Proc p = spawn(argv, dir / "run.out", dir / "run.err");
    const int status = finish(p, 60000);
    out = slurp(p.out);
    err = slurp(p.err);
    return status;
}

inline bool waitForText(const std::string &path, const std::string &what, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (slurp(path).find(what) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

struct FakeBoard {
    std::string link;
    int master = -1;

    bool plug(std::string &why)
    {
        std::string slave;
        master = fakedevOpenPty(slave, why);
        if (master < 0) return false;
        unlink(link.c_str());
        if (symlink(slave.c_str(), link.c_str()) != 0) {
            why = "cannot link " + link;
            return false;
        }
        return true;
    }
    // The link goes first, so the bridge never finds a dead node to reopen.
    void unplug()
    {
        unlink(link.c_str());
        if (master >= 0) fakedevHangUp(master);
        master = -1;
    }
    ~FakeBoard() { unplug(); }
};

// Packets [from, to), packet k carrying w = k.
inline std::vector<std::uint8_t> sequence(long long from, long long to)
{
    std::vector<std::uint8_t> out;
    for (long long k = from; k < to; k++) encodePacket(out, float(k), 0, 0, 0, std::uint8_t(k));
    return out;
}

// Sends packets [from, to), a few per write, paced.
inline void sendSequence(int master, long long from, long long to, int perWrite, int pauseUs)
{
    for (long long k = from; k < to; k += perWrite) {
        writeAll(master, sequence(k, std::min<long long>(k + perWrite, to)));
        usleep(pauseUs);
    }
}

// Why a program cannot be run as nobody on a node that only root and group dialout may open;
// empty when it can.
inline std::string rootOnlyNodeUnavailable()
{
    if (geteuid() != 0) return "needs root, to make a root-only node and open it as another user";
    if (!getpwnam("nobody") || !getgrnam("dialout")) return "no user nobody or group dialout on this host";
    return "";
}

// Runs argv as nobody (a reachable copy of its program), its standard error into err, in a private /dev of its own where
// /dev/ttyUSB0 is a node that only root and group dialout may open; env as for spawn. Its exit
// status, or 100 when no private /dev could be made.
inline int runAsNobodyOnRootOnlyNode(const std::vector<std::string> &argv, const std::string &err,
                                     const std::vector<std::string> &env = {})
{
    const passwd *nobody = getpwnam("nobody");
    const group *dialout = getgrnam("dialout");
    TempDir bin;
    const std::string program = reachableCopies(bin, {argv[0]})[0];
    const pid_t child = fork();
    if (child == 0) {
        std::string why;
        if (!fakedevEnter(why) || fakedevCreatePty("/dev/ttyUSB0", why) < 0) _exit(100);
        if (chown("/dev/ttyUSB0", 0, dialout->gr_gid) != 0 || chmod("/dev/ttyUSB0", 0660) != 0) _exit(101);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(102);
        changeEnvironment(env);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        _exit(103);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
