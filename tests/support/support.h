// Small helpers the tests share: standard output captured, bytes written to a board's line,
// and the console line a reading must give.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

// Takes std::cout over while alive. Locked, so the acquisition thread may print while a test
// reads what came so far.
struct CaptureCout : std::streambuf {
    std::mutex lock;
    std::string text;
    std::streambuf *saved;

    CaptureCout() : saved(std::cout.rdbuf(this)) {}
    ~CaptureCout() override { std::cout.rdbuf(saved); }

    int overflow(int c) override
    {
        if (c != EOF) {
            std::lock_guard<std::mutex> hold(lock);
            text.push_back(char(c));
        }
        return c;
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> hold(lock);
        text.append(s, std::size_t(n));
        return n;
    }
    // What was printed so far.
    std::string seen()
    {
        std::lock_guard<std::mutex> hold(lock);
        return text;
    }
    // What was printed since the last take.
    std::string take()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::string s;
        s.swap(text);
        return s;
    }
};

inline std::size_t countOf(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Writes all of bytes, waiting while a non-blocking line is full; gives up on any other error.
inline bool writeAll(int fd, const std::vector<std::uint8_t> &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += std::size_t(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR)) poll(nullptr, 0, 1);
        else return false;
    }
    return true;
}

// The console line of a reading, written here with printf's %10.6f.
inline std::string readingLine(float w, float x, float y, float z)
{
    char text[128];
    std::snprintf(text, sizeof text, "w: %10.6f x: %10.6f y: %10.6f z: %10.6f\n", w, x, y, z);
    return text;
}
