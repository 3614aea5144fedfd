// run-in-workdir: the package's launchers of corvane-control and corvane-spin start the program
// through this, in the user's working folder: the programs read the cube's picture from, and
// keep imgui.ini in, the folder they start in, and take no option to name another. The folder
// is chosen as the tools choose theirs (line/workdir.h): the current one when it holds the
// picture, else $XDG_DATA_HOME/corvane or ~/.local/share/corvane (HOME, else the home the
// password database names), the user's own, writable by nobody else and never reached through a
// link, with the picture copied in from the package when it is missing.
//
// Usage: run-in-workdir PROGRAM [ARGS...]

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "command.h"
#include "workdir.h"

int main(int argc, char **argv)
{
    guardStandardDescriptors();
    if (argc < 2) {
        std::fputs("usage: run-in-workdir PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const std::string program = argv[1], name = program.substr(program.rfind('/') + 1);
    std::string why;
    const Workdir workdir = defaultWorkdir(why);
    if (!why.empty()) std::fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
    if (workdir.path.empty()) return 1;
    if (workdir.fd >= 0 && fchdir(workdir.fd) != 0) {
        std::fprintf(stderr, "%s: cannot enter %s: %s\n", name.c_str(), workdir.path.c_str(), std::strerror(errno));
        return 1;
    }
    if (workdir.fd >= 0) close(workdir.fd);
    execv(program.c_str(), argv + 1);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", name.c_str(), program.c_str(), std::strerror(errno));
    return 127;
}
