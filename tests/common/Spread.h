#pragma once
// The figures a benchmark prints of its samples: smallest, median and largest, and the line naming
// the build they were measured in. Header only, so the stand-alone benchmark programs can share it
// without the test support library.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace VellumirTest {

struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> samples)
{
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    const double median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return {samples.front(), median, samples.back()};
}

// A figure as the benchmarks print it ("%.3f"). A verdict is taken on this, not on the unrounded
// value, so that no line reads "median 1.020 ... goal <= 1.02: missed".
inline double AsPrinted(double figure)
{
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%.3f", figure);
    return std::strtod(text, nullptr);
}

// Figures of a debug build say little about a release one: every benchmark prints which it measured.
// The build hands its type in as VELLUMIR_BUILD_TYPE; a build without one says so.
inline std::string BuildTypeLine(const char* buildType)
{
    return std::string("build type: ") + (*buildType != '\0' ? buildType : "(none)");
}

}  // namespace VellumirTest
