// corvane-control run by corvane-bridge under an Xvfb of its own: the window waited for, and
// closed again the way a user closes it. Shared by the bridge's suites, which ask for a private
// /dev for the tools first.
#pragma once

#include <string>
#include <vector>

#include "processes.h"
#include "xharness.h"

struct BridgedControl {
    xh::Xvfb server;
    Display *display = nullptr;
    xh::Window window = 0;
    Proc bridge;

    // Runs argv (a corvane-bridge command line) in dir, its output in dir/out and dir/err; ""
    // once corvane-control's window is up, else what went wrong, with everything stopped.
    std::string start(const std::vector<std::string> &argv, const TempDir &dir)
    {
        if (!xh::StartXvfb(&server)) return "no Xvfb";
        display = xh::OpenDisplay(server.display.c_str());
        if (!display) {
            xh::StopXvfb(&server);
            return "no display";
        }
        bridge = spawn(argv, dir / "out", dir / "err", server.display.c_str(), dir.path.c_str());
        window = xh::WaitForWindow(display, "Corvane Control", 20000);
        if (window) return "";
        finish(bridge, 5000);
        stopServer();
        return "no window; " + slurp(bridge.err) + slurp(bridge.out);
    }

    // Closes the window; the bridge's exit status.
    int close(int timeout_ms = 15000)
    {
        xh::RequestClose(display, window);
        const int status = finish(bridge, timeout_ms);
        stopServer();
        return status;
    }

    void stopServer()
    {
        if (display) xh::CloseDisplay(display);
        display = nullptr;
        xh::StopXvfb(&server);
    }
};
