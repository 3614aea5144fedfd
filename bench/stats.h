// Nearest-rank percentiles of a measurement's samples, shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

struct Stats {
    std::size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;
};

inline Stats statsOf(std::vector<double> v)
{
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto rank = [&](double p) { return v[std::min(v.size() - 1, std::size_t(std::ceil(p * double(v.size()))) - 1)]; };
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.max = v.back();
    return s;
}
