// What the suites that run our tools as processes share beside spawn.h: a USB serial board as
// a test makes one (a pseudo-terminal behind a link at a path of the test's choosing, as
// /dev/ttyUSB0 would be), packets into it, and a tool run as nobody on a root-only node.
#pragma once

#include <fcntl.h>
#include <poll.h>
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

#include "cooked_line.h"
#include "emulator.h"
#include "fakedev.h"
#include "packet.h"
#include "spawn.h"

typedef std::vector<std::uint8_t> Bytes;

// The console's reading lines, in order.
inline std::string readingLines(const std::string &console)
{
    std::istringstream in(console);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("w: ", 0) == 0) out += line + "\n";
    return out;
}

// A USB serial board as a test makes one: a pseudo-terminal, behind a link when link is set
// (as /dev/ttyUSB0 would be), else at its own /dev/pts name.
struct FakeBoard {
    std::string link;
    int master = -1;
    std::string slave;

    explicit FakeBoard(const std::string &at = "") : link(at) {}

    bool plug(std::string &why)
    {
        master = fakedevOpenPty(slave, why);
        if (master < 0) return false;
        if (link.empty()) return true;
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
        if (!link.empty()) unlink(link.c_str());
        if (master >= 0) fakedevHangUp(master);
        master = -1;
    }
    // What reached the board from the other end, without waiting.
    std::string received() const { return readWaiting(master); }
    ~FakeBoard() { unplug(); }
};

// Waits until process pid has node open (a /dev/pts name, say); false after timeout_ms.
inline bool waitUntilOpenIn(pid_t pid, const std::string &node, int timeout_ms)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        std::error_code ignored;
        for (const auto &fd : std::filesystem::directory_iterator(fds, ignored))
            if (std::filesystem::read_symlink(fd.path(), ignored) == node) return true;
        usleep(5000);
    }
    return false;
}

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

// The stream into the board in writes of piece bytes, pauseUs apart.
inline void sendInPieces(int master, const Bytes &stream, std::size_t piece, int pauseUs)
{
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        writeAll(master, Bytes(stream.begin() + long(at), stream.begin() + long(std::min(at + piece, stream.size()))));
        usleep(useconds_t(pauseUs));
    }
}

// The emulator's tumble at packet k.
inline void tumble(long long k, float q[4])
{
    EmulatorOptions o;
    emulatorQuaternion(o, k, q);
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
// status, or 100 when no private /dev could be made (a test asks for one first).
inline int runAsNobodyOnRootOnlyNode(const std::vector<std::string> &argv, const std::string &err,
                                     const std::vector<std::string> &env = {})
{
    const passwd *nobody = getpwnam("nobody");
    const group *dialout = getgrnam("dialout");
    TempDir bin;
    const std::string program = reachableCopies(bin, {argv[0]})[0];
    SpawnOptions o;
    o.stdio = {STDIO_INHERIT, STDIO_INHERIT, STDIO_INHERIT};
    o.program = program;
    o.prepare = [&] {
        std::string why;
        if (!fakedevEnter(why) || fakedevCreatePty("/dev/ttyUSB0", why) < 0) _exit(100);
        if (chown("/dev/ttyUSB0", 0, dialout->gr_gid) != 0 || chmod("/dev/ttyUSB0", 0660) != 0) _exit(101);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(102);
        changeEnvironment(env);
    };
    return waitExit(startProcess(argv, o), -1);
}
