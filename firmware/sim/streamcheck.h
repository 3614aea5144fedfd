// What a simulated board sent, taken apart: its packets framed by corvane-control's own codec,
// their error against the scripted motion, and the LED's pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "avrsim.h"

struct Reading {
    Quatd q;
    std::uint8_t tag;    // the free byte
    double first, last;  // simulated times of its first and last byte
};

struct StreamCheck {
    std::vector<Reading> readings;
    std::size_t unframed = 0;  // bytes outside any packet, the unfinished last one aside
    long badNorms = 0;         // readings more than 1e-3 from unit length
    double rate = 0;           // packets per simulated second
};

// The bytes framed as corvane-control's acquisition thread frames them (framing.h); times[i] is
// when byte i went out.
StreamCheck frameStream(const std::vector<std::uint8_t> &bytes, const std::vector<double> &times);

struct TrackingError {
    double mean = 0, worst = 0, worstAt = 0;  // degrees, simulated seconds
    long n = 0;
};

// Each reading from `from` on against the true orientation when its first byte went out.
TrackingError trackingError(const std::vector<Reading> &readings, const Motion &motion, double from);

// The LED between from and to, in words: "dark", "lit", "N long" (groups of N flashes of
// about 0.6 s, the sketches' faults), "N quarter" (of about 0.25 s), "N blink" (of about
// 0.15 s, a lost sensor's), "N short" (under 0.1 s, the bootloader's), "other" or "mixed".
// Groups are apart by more than a second; the window may cut the first and the last.
std::string ledPattern(const std::vector<LedEdge> &led, double from, double to);
