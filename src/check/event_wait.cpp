#include "check/event_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace tallyhawk {

namespace {

// The loops of the waits in progress, innermost last. GUI thread only.
std::vector<QEventLoop*> gWaits;

// What a visit's thread wakes: one object of the GUI thread for the application's life. The
// call reaches it by name, so Qt makes and frees all that crosses the threads, and nothing of
// ours is built on one thread and freed on another behind the queue's locks.
class WakeTarget : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    // Every wait looks again: an outer one whose visit answered must not sleep on while an
    // inner one goes on.
    Q_INVOKABLE void wake() {
        for (QEventLoop* loop : gWaits) {
            loop->quit();
        }
    }
};

// Made on the GUI thread on first use, anew for each application.
QObject* wakeTarget() {
    static QPointer<WakeTarget> target;
    QCoreApplication* app = QCoreApplication::instance();
    if (!target && app) {
        target = new WakeTarget(app);
    }
    return target.data();
}

}  // namespace

std::function<void()> Waiter::waker() const {
    QObject* target = wakeTarget();
    return [target] {
        if (target) {
            QMetaObject::invokeMethod(target, "wake", Qt::QueuedConnection);
        }
    };
}

void Waiter::waitUntil(const std::function<bool()>& ready, const std::function<void()>& tick) {
    std::unique_ptr<QTimer> ticks;
    if (tick && QCoreApplication::instance()) {
        ticks = std::make_unique<QTimer>();
        ticks->setInterval(250);
        QObject::connect(ticks.get(), &QTimer::timeout, tick);
        ticks->start();
    }
    while (!ready()) {
        if (!QCoreApplication::instance()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // no events to handle
            continue;
        }
        // A wake-up posted since ready() was asked is handled inside exec().
        QEventLoop loop;
        gWaits.push_back(&loop);
        loop.exec();
        gWaits.pop_back();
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

#include "event_wait.moc"
