// Small helpers the tests share: standard output captured, the console line a reading must
// give, floats by their bits and directory entries counted.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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

// The words of a command line as a shell splits them: single quotes keep what they hold.
inline std::vector<std::string> shellWords(const std::string &line)
{
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) out.push_back(word);
    return out;
}

inline std::size_t countOf(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The float with these bits, for values whose bytes a test needs to be just so.
inline float fromBits(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Entries in a directory such as /proc/self/fd, or -1 when it cannot be read.
inline long entriesOf(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    long n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// The console line of a reading, written here with printf's %10.6f.
inline std::string readingLine(float w, float x, float y, float z)
{
    char text[128];
    std::snprintf(text, sizeof text, "w: %10.6f x: %10.6f y: %10.6f z: %10.6f\n", w, x, y, z);
    return text;
}

// The titles of a checker's report, in order.
inline std::vector<std::string> findingTitles(const std::string &report)
{
    std::vector<std::string> titles;
    for (std::size_t at = 0; (at = report.find("finding: ", at)) != std::string::npos;) {
        if (at > 0 && report[at - 1] != '\n') {
            at++;
            continue;
        }
        const std::size_t end = report.find('\n', at);
        titles.push_back(report.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9));
        at = end == std::string::npos ? report.size() : end;
    }
    return titles;
}

// A table's case name as a test name: its dashes become underscores.
struct CaseName {
    template <class Info>
    std::string operator()(const Info &info) const
    {
        std::string name = info.param.name;
        for (char &c : name)
            if (c == '-') c = '_';
        return name;
    }
};
