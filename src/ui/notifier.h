// Desktop notifications of new mail.
#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace tallyhawk {

// Shows new mail as a popup of the desktop's notification service
// (org.freedesktop.Notifications), each one replacing the last, until it is withdrawn; where no
// service answers, the fallback shows it instead. Never waits for the service: every call is
// asynchronous, but for the withdrawal on the way out.
class DesktopNotifier : public QObject {
    Q_OBJECT
  public:
    using Fallback = std::function<void(const QString& title, const QString& text)>;

    // Tells, without waiting, whether the popup's default action can open a mail program:
    // calls its argument with the answer.
    using MailFinder = std::function<void(std::function<void(bool)>)>;

    // The bus is connected to only when the first popup is due.
    explicit DesktopNotifier(Fallback fallback, std::function<QDBusConnection()> bus = {},
                             QObject* parent = nullptr);

    // Before every popup, the finder is asked whether its default action opens the mail program.
    void setMailFinder(MailFinder finder);

    // A popup with this text ("Alice: 3", "4 new: Alice 3, Bob 1").
    void show(const QString& text);
    // Takes the popup off the screen (CloseNotification), also one still on its way there.
    void withdraw();
    // The same for the program's last moment: waits for the service up to a second.
    void withdrawNow();

    static QString title();

  signals:
    // The user clicked the popup; mail: its default action was to open the mail program.
    void newsSeen(bool mail);

  private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

  private:
    void sendNext();
    void sendNotify(const QString& text, bool mail);
    void close(uint id);
    // Calls the service; `answered` gets the first value of its answer.
    QDBusPendingCall callService(const QDBusMessage& call, const QString& text,
                                 const std::function<void(const QVariant&)>& answered);
    void failed(const QString& text);

    Fallback fallback_;
    std::function<QDBusConnection()> busFactory_;
    std::optional<QDBusConnection> bus_;
    std::optional<QString> waiting_;  // the newest summary not yet sent
    bool busy_ = false;               // a call to the service is on its way
    std::optional<bool> markup_;      // whether the service reads the text as markup
    uint id_ = 0;                     // the popup on screen, replaced by the next one
    bool mail_ = false;               // its default action opens the mail program
    bool withdrawn_ = false;          // the popup on its way is to go at once
    MailFinder findMail_;
    std::optional<QDBusPendingCall> notifying_;  // the Notify call on its way
};

}  // namespace tallyhawk
