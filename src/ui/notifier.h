// Desktop notifications of new mail.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace tallyhawk {

// Shows new mail as a popup of the desktop's notification service
// (org.freedesktop.Notifications), each one replacing the last; where no service answers, the
// fallback shows it instead. Never waits for the service: every call is asynchronous.
class DesktopNotifier : public QObject {
    Q_OBJECT
  public:
    using Fallback = std::function<void(const QString& title, const QString& text)>;

    // The bus is connected to only when the first popup is due.
    explicit DesktopNotifier(Fallback fallback, std::function<QDBusConnection()> bus = {},
                             QObject* parent = nullptr);

    // A popup with the summary ("Alice: 3, Bob: 1") as its text.
    void show(const QString& summary);

    static QString title();

  signals:
    // The user clicked the popup.
    void newsSeen();

  private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

  private:
    void sendNext();
    void sendNotify(const QString& text);
    // Calls the service; `answered` gets the first value of its answer.
    void callService(const QDBusMessage& call, const QString& text,
                     const std::function<void(const QVariant&)>& answered);
    void failed(const QString& text);

    Fallback fallback_;
    std::function<QDBusConnection()> busFactory_;
    std::optional<QDBusConnection> bus_;
    std::optional<QString> waiting_;  // the newest summary not yet sent
    bool busy_ = false;               // a call to the service is on its way
    std::optional<bool> markup_;      // whether the service reads the text as markup
    uint id_ = 0;                     // the popup on screen, replaced by the next one
};

}  // namespace tallyhawk
