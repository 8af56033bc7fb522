#include "check/wakeups.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <map>
#include <utility>

namespace tallyhawk {

namespace {

// The wake-ups alive now, by id. GUI thread only. A visit's thread names its receiver by id, so
// one that has ended is simply not found.
std::map<std::uint64_t, std::function<void()>>& wakeReceivers() {
    static std::map<std::uint64_t, std::function<void()>> all;
    return all;
}
std::uint64_t gLastId = 0;

// What a visit's thread posts to: one object of the GUI thread for the application's life. The
// call reaches it by name, so Qt makes and frees all that crosses the threads.
class WakeTarget : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE void wake(quint64 id) {
        const auto found = wakeReceivers().find(id);
        if (found != wakeReceivers().end()) {
            const std::function<void()> onWake = found->second;  // it may end itself
            onWake();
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

VisitWakeups::VisitWakeups(std::function<void()> onWake) : id_(++gLastId) {
    wakeReceivers()[id_] = std::move(onWake);
    wakeTarget();
}

VisitWakeups::~VisitWakeups() {
    wakeReceivers().erase(id_);
}

std::function<void()> VisitWakeups::waker() const {
    QObject* target = wakeTarget();
    const quint64 id = id_;
    return [target, id] {
        if (target) {
            QMetaObject::invokeMethod(target, "wake", Qt::QueuedConnection, Q_ARG(quint64, id));
        }
    };
}

}  // namespace tallyhawk

#include "wakeups.moc"
