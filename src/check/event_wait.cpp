#include "check/event_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

namespace tallyhawk {

std::function<void()> Waiter::waker() const {
    QCoreApplication* app = QCoreApplication::instance();
    return [app, state = state_] {
        if (app) {
            QMetaObject::invokeMethod(
                app,
                [state] {
                    if (state->loop) {
                        state->loop->quit();
                    }
                },
                Qt::QueuedConnection);
        }
    };
}

void Waiter::waitUntil(const std::function<bool()>& ready) {
    while (!ready()) {
        if (!QCoreApplication::instance()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // no events to handle
            continue;
        }
        // A wake-up posted since ready() was asked is handled inside exec().
        QEventLoop loop;
        QEventLoop* outer = std::exchange(state_->loop, &loop);
        loop.exec();
        state_->loop = outer;
    }
}

void SYSWAIT(double nSeconds) {
    if (!(nSeconds > 0)) {
        return;
    }
    const qint64 total = static_cast<qint64>(std::ceil(nSeconds * 1000.0));
    QElapsedTimer clock;  // monotonic
    clock.start();
    for (qint64 left = total; left > 0; left = total - clock.elapsed()) {
        if (!QCoreApplication::instance()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
            continue;
        }
        // Blocks until the next event or the time-out; events that arrive meanwhile, nested
        // actions included, run inside. The clock is looked at only once they have returned.
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(left), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

}  // namespace tallyhawk
