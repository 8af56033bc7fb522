// The hidden main window, its tray icon, the check timer and the tray menu.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "check/check.h"
#include "ui/instance_lock.h"

class QAction;
class QMenu;
class QTimer;

namespace tallyhawk {

class DesktopNotifier;
class MailProgram;
class NotifyIcon;
class PushWatches;
class SystemEvents;

// The hidden main window. It is never shown; a close request that reaches it ends the program.
class MainWindow : public QWidget {
    Q_OBJECT
  public:
    MainWindow();

  signals:
    void closeRequested();

  protected:
    void closeEvent(QCloseEvent* event) override;
};

// The main module of the tray program: the module state plus the windows that show it.
class TrayModule : public QObject, public MainModule {
    Q_OBJECT
  public:
    explicit TrayModule(QObject* parent = nullptr);
    ~TrayModule() override;

    MainWindow* Form_1 = nullptr;
    NotifyIcon* notify = nullptr;
    DesktopNotifier* notifier = nullptr;
    MailProgram* mailProgram = nullptr;
    QTimer* Timer_1 = nullptr;
    // The push connections of the IMAP accounts whose servers offer IDLE ("Push" on).
    PushWatches* push = nullptr;
    // Held from start-up on: no second program runs on the same configuration file.
    InstanceLock instanceLock;

    // The current tray menu (replaced by every RIGHTMENU).
    QMenu* trayMenu() const;
    // Account n's item caption: its name, and after a tab, shown where a menu shows a shortcut,
    // "off" or its state ("checking…", "3 new", "login refused").
    QString accountCaption(int n) const;
    // The period the timer gets for the current nInterval: never below one second.
    int timerPeriodMs() const;

    void restartCheckTimer() override;
    void RIGHTMENU() override;
    // With "CheckAtStart" on, a pass once the settings dialog has closed.
    void afterSave() override;
    // A pass as soon as the message loop that runs now (or the main one) comes to it, unless
    // one is under way then.
    void checkSoon();

    // What the system says: a suspend and the resume, the network going and coming back.
    void listenTo(SystemEvents* events);
    // Before a suspend (true) the push connections close; after the resume (false) a pass runs
    // once the network is up, after resumeSettleMs, and they open again.
    void sleepChanged(bool sleeping);
    // Without a network the timer's passes are skipped, the push connections close and the
    // tooltip says so; when it comes back they open and a pass runs at once.
    void networkChanged(bool online);
    bool isOnline() const { return online_; }
    int resumeSettleMs = 2000;
    // After a pass: the push connections follow what it learnt (a typed password), and without
    // a network the tooltip says so again.
    void passEnded() override;

    // The item actions. ACTTOGGLE reads the account number from the invoking item's name.
    void ACTTOGGLE(const QAction* item);
    void startCheckIfIdle();
    void openSettings();
    void showAbout();

    // Tray icon actions. Either click tells that the user has seen the news.
    void leftClick();
    void rightClick();

    // The sign-in of account n (one that signs in with a provider), as the settings dialog runs
    // it; once signed in, the account is checked at once (after the pass under way, if any).
    void signIn(int n);
    // The menu's "Sign in…": for the one account that needs it, or the one the user picks.
    void signInChosen();
    // The accounts that take part and need a sign-in, by number.
    std::vector<int> accountsNeedingSignIn() const;
    void signedIn(const std::string& server, const std::string& login) override;

    // A pass found new mail: a desktop notification, when "Notify" is on.
    void reportNewMail(const QString& summary);
    // The user clicked that notification; mail: its default action opens the mail program.
    void notificationClicked(bool mail = false);

    // Removes the tray icon and ends the process with exit code 0 at once, from wherever it is
    // called: nested loops are not unwound and nothing is saved.
    [[noreturn]] void exitProgram();

  private:
    void showAccountState(int n);
    // An account's need of a sign-in came or went: its popup and the menu's "Sign in…" follow.
    void followSignInNeed(int n);
    void updateSignInItem();
    // The timer's pass: none without a network.
    void timerTick();
    void runPass();
    void followPush();
    // The news is seen: gone from the tray, and its popup from the screen.
    void seeNews();

    QPointer<QMenu> menu_;
    QPointer<QAction> signInItem_;  // "Sign in…", while an account needs it
    std::set<int> signInDue_;       // the accounts whose need of a sign-in has been told
    bool passAfterPass_ = false;    // a sign-in came while a pass was under way
    bool balloonSignIn_ = false;    // the tray's balloon says that an account needs a sign-in
    bool settingsOpen_ = false;
    bool signedInMeanwhile_ = false;  // a sign-in in the settings dialog for no saved account
    bool checkAfterSettings_ = false;
    bool online_ = true;
    bool asleep_ = false;
    QTimer* resumePass_ = nullptr;
    std::unique_ptr<QAbstractNativeEventFilter> modalPresses_;
};

// The About box's text lines, the last one naming the configuration file.
QString aboutText(const std::string& configFile);

}  // namespace tallyhawk
