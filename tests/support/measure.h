// How long a step took and how much memory the test process has used at most.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>

namespace tallyhawk::test {

inline long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline std::chrono::milliseconds timed(const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

}  // namespace tallyhawk::test
