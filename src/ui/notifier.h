// Desktop notifications of new mail.
#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>

namespace tallyhawk {

// Shows new mail as a popup of the desktop's notification service
// (org.freedesktop.Notifications), each one replacing the last, until it is withdrawn; where no
// service answers, the fallback shows it instead. An account that must sign in has a popup of
// its own beside that one. Never waits for the service: every call is asynchronous, but for the
// withdrawal on the way out.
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
    // The same for the program's last moment, sign-in popups too: waits for the service up to
    // a second.
    void withdrawNow();

    // Account n's popup that it needs a sign-in ("Work: sign-in needed"), which news never
    // replaces; where the service offers actions, it offers "Sign in…", and a click on the popup
    // does the same.
    void showSignInNeeded(int n, const QString& account);
    // Takes it off the screen, also one still on its way there.
    void withdrawSignInNeeded(int n);
    void withdrawAllSignInNeeded();

    static QString title();
    static QString signInTitle();

  signals:
    // The user clicked the popup; mail: its default action was to open the mail program.
    void newsSeen(bool mail);
    // The user asked account n's sign-in popup for the sign-in.
    void signInAsked(int n);

  private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

  private:
    // Connects to the bus at the first popup; false when there is none.
    bool connected();
    // Runs then once the service's capabilities are known (asked once per service).
    void withCapabilities(const std::function<void()>& then, const std::function<void()>& failure);
    bool markup() const;
    void sendNext();
    void sendNotify(const QString& text, bool mail);
    void sendSignIn(int n);
    void signInFailed(int n);
    void close(uint id);
    // Calls the service; `answered` gets the first value of its answer, `failure` is called
    // when none comes.
    QDBusPendingCall callService(const QDBusMessage& call,
                                 const std::function<void(const QVariant&)>& answered,
                                 const std::function<void()>& failure);
    void failed(const QString& text);

    // An account's sign-in popup.
    struct SignInPopup {
        QString text;
        uint id = 0;             // on screen; 0 while it is on its way or gone
        bool sending = false;    // a call to the service for it is on its way
        bool withdrawn = false;  // to go as soon as its id is known
    };

    Fallback fallback_;
    std::function<QDBusConnection()> busFactory_;
    std::optional<QDBusConnection> bus_;
    std::optional<QString> waiting_;           // the newest summary not yet sent
    bool busy_ = false;                        // a call to the service is on its way
    std::optional<QStringList> capabilities_;  // what the service said it can do
    uint id_ = 0;                              // the popup on screen, replaced by the next one
    bool mail_ = false;                        // its default action opens the mail program
    bool withdrawn_ = false;                   // the popup on its way is to go at once
    MailFinder findMail_;
    std::optional<QDBusPendingCall> notifying_;  // the Notify call on its way
    std::map<int, SignInPopup> signIns_;         // by account number
};

}  // namespace tallyhawk
