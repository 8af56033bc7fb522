#include <gtest/gtest.h>
#include <sys/resource.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "ui/toolkit.h"

namespace tallyhawk::test {
namespace {

qint64 msTaken(double seconds) {
    QElapsedTimer t;
    t.start();
    if (seconds < 0 && seconds > -0.5) {
        SYSWAIT();  // no argument
    } else {
        SYSWAIT(seconds);
    }
    return t.elapsed();
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(Syswait, WaitsAtLeastWhatWasAskedAndNotMuchLonger) {
    struct Case {
        double seconds;  // -0.1 stands for "no argument"
        qint64 atLeastMs;
    };
    for (const Case c : {Case{-0.1, 2000}, Case{0.5, 500}, Case{0.05, 50}}) {
        const qint64 ms = msTaken(c.seconds);
        EXPECT_GE(ms, c.atLeastMs) << c.seconds;
        EXPECT_LT(ms, c.atLeastMs + 1500) << c.seconds;
    }
}

TEST(Syswait, ZeroOrLessReturnsAtOnceWithoutHandlingEvents) {
    for (double s : {0.0, -1.0, -1e9}) {
        bool ran = false;
        QTimer::singleShot(0, [&] { ran = true; });
        QElapsedTimer t;
        t.start();
        SYSWAIT(s);
        EXPECT_LT(t.elapsed(), 50);
        EXPECT_FALSE(ran) << s;
        QCoreApplication::processEvents();  // let the timer go before the next case
        EXPECT_TRUE(ran);
    }
}

TEST(Syswait, HandlesEventsWhileWaiting) {
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    SYSWAIT(0.5);
    EXPECT_GE(ticks, 5);
}

TEST(Syswait, NestedWaitReturnsFirstAndOuterWaitsForIt) {
    QElapsedTimer t;
    t.start();
    qint64 innerDoneAt = -1;
    QTimer::singleShot(100, [&] {
        SYSWAIT(0.4);
        innerDoneAt = t.elapsed();
    });
    SYSWAIT(0.2);
    const qint64 outerDoneAt = t.elapsed();
    ASSERT_GE(innerDoneAt, 500);
    EXPECT_GE(outerDoneAt, innerDoneAt);
}

TEST(Syswait, DoesNotSpinACore) {
    const double before = cpuSeconds();
    SYSWAIT(2);
    EXPECT_LT(cpuSeconds() - before, 0.2);  // under 10 % of one core over 2 s
}

}  // namespace
}  // namespace tallyhawk::test
