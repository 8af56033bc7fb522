// What the system tells the program about itself: logind's word before a suspend and after the
// resume (on the system bus; nothing when there is no logind), and whether the network is up (on
// Linux the network manager's state on the system bus, elsewhere Qt's network information where
// a backend exists; without either it counts as up).
#pragma once

#include <QObject>

namespace tallyhawk {

class SystemEvents : public QObject {
    Q_OBJECT
  public:
    explicit SystemEvents(QObject* parent = nullptr);

    // Whether logind's PrepareForSleep is listened to: a system bus was reached.
    bool listensForSleep() const { return sleepWatched_; }
    // Whether something has told the network's state; until then the network counts as up.
    bool knowsNetwork() const { return networkKnown_; }
    bool online() const { return online_; }

  signals:
    // true: the system is about to sleep; false: it has woken up.
    void sleeping(bool sleeping);
    void onlineChanged(bool online);

  private slots:
    void prepareForSleep(bool start);
    void networkStateChanged(uint state);

  private:
    bool sleepWatched_ = false;
    bool networkKnown_ = false;
    bool online_ = true;
};

}  // namespace tallyhawk
