// Waiting for a pass from a test: STARTCHECK returns as soon as the pass waits for a server, so
// a test that looks at what a pass did runs the event loop until it is over. Header-only, for
// the test programs that link the check library.
#pragma once

#include <gtest/gtest.h>
#include <QEventLoop>
#include <QTimer>
#include <chrono>

#include "check/check.h"
#include "check/report.h"

namespace tallyhawk::test {

// Whether the pass and its report are over: lChecking is false and no blink goes on.
inline bool passOver(const MainModule& m) {
    return !m.lChecking && !blinking(m);
}

// Runs the event loop until passOver(m), at most for limit; a failure of the test after that.
inline bool waitForPass(const MainModule& m,
                        std::chrono::milliseconds limit = std::chrono::minutes(3)) {
    if (passOver(m)) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (passOver(m)) {
            loop.quit();
        }
    });
    poll.start(5);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
    if (!passOver(m)) {
        ADD_FAILURE() << "the pass did not end within " << limit.count() << " ms";
        return false;
    }
    return true;
}

// A pass from its start to the end of its report, as STARTCHECK ran it when it waited itself.
inline void runPass(MainModule& m) {
    STARTCHECK(m);
    waitForPass(m);
}

}  // namespace tallyhawk::test
