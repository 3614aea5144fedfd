// corvane-bridge's own standard output, and the way out.

#include "output.h"

#include <cerrno>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

#include "command.h"
#include "notify.h"
#include "status.h"

static int g_out = STDOUT_FILENO;

void detachCodecOutput()
{
    std::cout.rdbuf(nullptr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    g_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (null < 0 || g_out < 0 || dup2(null, STDOUT_FILENO) < 0) g_out = STDOUT_FILENO;
    if (null >= 0) close(null);
}

int originalOutput()
{
    return g_out;
}

void releaseOutput()
{
    if (g_out != STDOUT_FILENO) close(g_out);
}

bool writeOut(const std::string &text)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(g_out, text.data() + done, text.size() - done);
        if (n > 0) done += std::size_t(n);
        else if (n < 0 && errno == EINTR && !g_signal) continue;
        else return false;
    }
    return true;
}

int leave(int status)
{
    notifyFinish(2000);
    statusDrain(200);
    return status;
}
