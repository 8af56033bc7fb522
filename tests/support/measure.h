// How long a step took and how much memory the test process has used at most.
#pragma once

#ifdef _WIN32
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

namespace tallyhawk::test {

// A sanitizer's redzones and its quarantine of freed blocks grow the process by a few times what
// the code itself keeps; a memory bound allows for that (an unbounded growth still shows).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long kMemorySlack = 4;
#else
inline constexpr long kMemorySlack = 1;
#endif

inline long peakRssKb() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#endif
}

inline std::chrono::milliseconds timed(const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

#ifdef __linux__
// Whether a shared library whose file name starts with name ("libssl.so") is mapped into this
// process now.
inline bool libraryMapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0) {
            return true;
        }
    }
    return false;
}
#endif

}  // namespace tallyhawk::test
