// main for the suites whose own process needs the private /dev.
#include <csignal>

#include "fakedev.h"
#include "private_dev.h"

int main(int argc, char **argv)
{
    // Were this process a session leader, the pty would become its terminal and an unplug would
    // send it SIGHUP.
    signal(SIGHUP, SIG_IGN);
    private_dev_ready = fakedevEnter(private_dev_reason);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
