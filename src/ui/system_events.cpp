#include "ui/system_events.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#ifndef Q_OS_LINUX
#include <QNetworkInformation>
#endif

namespace tallyhawk {

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kNetworkManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNetworkManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");

#ifdef Q_OS_LINUX
// The network manager's NMState: up when a connection stands, on the local network too (a
// server there is reached without the internet), or when it cannot tell (unknown); down when
// asleep, disconnected, connecting or disconnecting.
bool up(uint state) {
    return state == 0 || state >= 50;
}
#else
bool up(QNetworkInformation::Reachability r) {
    return r != QNetworkInformation::Reachability::Disconnected;
}
#endif

}  // namespace

SystemEvents::SystemEvents(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        sleepWatched_ =
            bus.connect(kLogin1, QStringLiteral("/org/freedesktop/login1"),
                        QStringLiteral("org.freedesktop.login1.Manager"),
                        QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    }
#ifdef Q_OS_LINUX
    // The network manager over the system bus, as Qt's own backend for it asks it, without
    // loading Qt's network library at the start. Asked without waiting; until it answers, and
    // without it, the network counts as up.
    if (bus.isConnected()) {
        bus.connect(kNetworkManager, kNetworkManagerPath, kNetworkManager,
                    QStringLiteral("StateChanged"), this, SLOT(networkStateChanged(uint)));
        QDBusMessage ask = QDBusMessage::createMethodCall(
            kNetworkManager, kNetworkManagerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        ask << kNetworkManager << QStringLiteral("State");
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* w) {
                    const QDBusPendingReply<QDBusVariant> reply = *w;
                    if (!reply.isError()) {
                        networkStateChanged(reply.value().variant().toUInt());
                    }
                    w->deleteLater();
                });
    }
#else
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        if (QNetworkInformation* info = QNetworkInformation::instance()) {
            networkKnown_ = true;
            online_ = up(info->reachability());
            connect(info, &QNetworkInformation::reachabilityChanged, this,
                    [this](QNetworkInformation::Reachability r) {
                        online_ = up(r);
                        emit onlineChanged(online_);
                    });
        }
    }
#endif
}

void SystemEvents::prepareForSleep(bool start) {
    emit sleeping(start);
}

void SystemEvents::networkStateChanged(uint state) {
#ifdef Q_OS_LINUX
    networkKnown_ = true;
    const bool now = up(state);
    if (now != online_) {
        online_ = now;
        emit onlineChanged(online_);
    }
#else
    (void)state;
#endif
}

}  // namespace tallyhawk
