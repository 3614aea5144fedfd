// The command beside the line.

#include "launch.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "command.h"
#include "fakedev.h"
#include "notify.h"
#include "output.h"
#include "serialcomm.h"
#include "status.h"
#include "workdir.h"

pid_t launchCommand(BridgeOptions &o, const std::string &slave)
{
    Workdir workdir;
    if (o.command.empty()) {
        std::string why;
        o.command.push_back(defaultCommand());
        workdir = defaultWorkdir(why);
        if (!why.empty()) statusSay(why);
        if (workdir.path.empty()) return -1;
    }
    catchChildExit();
    const int out = originalOutput();
    std::string failure;
    const pid_t child = startCommand(
        o.command,
        [&]() -> std::string {
            dup2(out, STDOUT_FILENO);  // the command's standard output is the caller's
            std::string why;
            if (!fakedevEnter(why))
                return "cannot make a private /dev: " + why +
                       ". Run as root, allow user namespaces (sysctl kernel.unprivileged_userns_clone=1), or link "
                       "the board to /dev/ttyACM1 with the udev rule of the README\n";
            if (!fakedevPlaceFile(SERIAL_PORT_PATH, slave, why))
                return "cannot put the line at " + std::string(SERIAL_PORT_PATH) + ": " + why + "\n";
            if (workdir.fd >= 0 && fchdir(workdir.fd) != 0)
                return "cannot enter " + workdir.path + ": " + std::strerror(errno) + "\n";
            return "";
        },
        failure);
    if (child < 0) {
        statusText("corvane-bridge: " + failure);
        notifySend("Corvane cannot start", failure, true);
    }
    return child;
}
