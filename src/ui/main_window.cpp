#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "check/push.h"
#include "check/report.h"
#include "common/text.h"
#include "common/version.h"
#include "ui/mail_program.h"
#include "ui/notifier.h"
#include "ui/settings_dialog.h"
#if TALLYHAWK_SIGN_IN
#include "ui/sign_in_window.h"
#endif
#include "ui/system_events.h"
#include "ui/toolkit.h"
#include "ui/tray_icon.h"
#include "ui/x11.h"

namespace tallyhawk {

MainWindow::MainWindow() : QWidget(nullptr) {
    setObjectName(QStringLiteral("Form_1"));
    setWindowTitle(QStringLiteral("Tallyhawk"));
    setGeometry(0, 0, 0, 0);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    emit closeRequested();
}

TrayModule::TrayModule(QObject* parent) : QObject(parent) {
    Form_1 = new MainWindow;
    notify = new NotifyIcon(this);
    tray = notify;
    Timer_1 = new QTimer(Form_1);
    Timer_1->setObjectName(QStringLiteral("Timer_1"));
    Timer_1->setTimerType(Qt::CoarseTimer);

    connect(notify, &NotifyIcon::leftPressed, this, &TrayModule::leftClick);
    connect(notify, &NotifyIcon::rightPressed, this, &TrayModule::rightClick);
    // Without a notification service the tray's own message shows the news.
    notifier = new DesktopNotifier(
        [this](const QString& title, const QString& text) {
            // The tray shows one balloon at a time: a click is for the latest.
            balloonSignIn_ = title == DesktopNotifier::signInTitle();
            notify->systemTrayIcon()->showMessage(title, text,
                                                  LOADTRAYICON(QStringLiteral("ICON_2")));
        },
        {}, this);
    // Read afresh for every popup: the file is the truth.
    mailProgram = new MailProgram(
        [this] { return toQt(GETINI("Options", "MailClient", "", CINIFILE)); }, this);
    notifier->setMailFinder(
        [this](std::function<void(bool)> found) { mailProgram->find(std::move(found)); });
    connect(notify, &NotifyIcon::newMailReported, this, &TrayModule::reportNewMail);
    connect(notify, &NotifyIcon::accountStateChanged, this, [this](int n, const QString&) {
        showAccountState(n);
        followSignInNeed(n);
    });
    connect(notifier, &DesktopNotifier::newsSeen, this, &TrayModule::notificationClicked);
    // From the event loop: the sign-in waits in a window of its own, not inside a bus call.
    connect(notifier, &DesktopNotifier::signInAsked, this, &TrayModule::signIn,
            Qt::QueuedConnection);
    connect(
        notify->systemTrayIcon(), &QSystemTrayIcon::messageClicked, this,
        [this] {
            if (std::exchange(balloonSignIn_, false)) {
                signInChosen();  // as a click on the popup would
            } else {
                notificationClicked(false);
            }
        },
        Qt::QueuedConnection);
    // A tick that finds a pass under way is dropped, not kept for later. One during the
    // new-mail blink starts a pass: the blink is no part of it.
    connect(Timer_1, &QTimer::timeout, this, &TrayModule::timerTick);
    push = new PushWatches(*this, this);
    // While a pass is under way its report tells them.
    push->onListings = [this](const PushedListings& listings) { reportListings(*this, listings); };
    resumePass_ = new QTimer(this);
    resumePass_->setSingleShot(true);
    connect(resumePass_, &QTimer::timeout, this, [this] {
        if (lChecking) {
            resumePass_->start(250);  // the pass under way began before; one after it
            return;
        }
        followPush();
        runPass();
    });
    connect(Form_1, &MainWindow::closeRequested, this, &TrayModule::exitProgram);

    modalPresses_ = std::make_unique<x11::ModalTrayPresses>(
        this, [this] { leftClick(); }, [this] { rightClick(); });
}

TrayModule::~TrayModule() {
    delete push;  // its connections' threads end before the module they tell
    push = nullptr;
    modalPresses_.reset();
    delete menu_;
    delete Form_1;
}

QMenu* TrayModule::trayMenu() const {
    return menu_;
}

QString TrayModule::accountCaption(int n) const {
    if (n < 1 || n > static_cast<int>(aAccounts.size())) {
        return {};
    }
    const Account& account = aAccounts[n - 1];
    // A tab would start the state column early.
    QString caption = toQt(account.name).replace(QLatin1Char('\t'), QLatin1Char(' '));
    const auto state = check.states.find(n);
    const std::string word =
        !account.check ? kOffState : (state != check.states.end() ? state->second : "");
    if (!word.empty()) {
        caption += QLatin1Char('\t') + toQt(word);
    }
    return caption;
}

void TrayModule::showAccountState(int n) {
    // Also while the menu is open: the item changes in place.
    if (QAction* item =
            menu_ ? menu_->findChild<QAction*>(QStringLiteral("Item_%1").arg(n)) : nullptr) {
        item->setText(accountCaption(n));
    }
}

int TrayModule::timerPeriodMs() const {
    const double ms = nInterval * 1000.0;
    // A zero, negative or unreadable interval would run passes back to back.
    if (!(ms >= 1000.0)) {
        return 1000;
    }
    if (ms >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(ms);
}

void TrayModule::restartCheckTimer() {
    Timer_1->start(timerPeriodMs());
}

void TrayModule::RIGHTMENU() {
    MainModule::RIGHTMENU();
    // The states have gone with the old list: the next pass tells again who must sign in.
    signInDue_.clear();
    if (notifier) {
        notifier->withdrawAllSignInNeeded();
    }

    // The old menu may be the one whose action is running right now.
    if (menu_) {
        menu_->deleteLater();
    }
    signInItem_ = nullptr;  // went with it
    auto* m = new QMenu;
    m->setObjectName(QStringLiteral("TrayMenu"));
    menu_ = m;

    const int n = static_cast<int>(aAccounts.size());
    for (int i = 1; i <= n; ++i) {
        QAction* item = m->addAction(accountCaption(i));
        item->setObjectName(QStringLiteral("Item_%1").arg(i));
        item->setCheckable(true);
        item->setChecked(false);
        connect(item, &QAction::triggered, this, [this, item] { ACTTOGGLE(item); });
    }
    m->addSeparator();
    connect(m->addAction(QStringLiteral("&Settings...")), &QAction::triggered, this,
            &TrayModule::openSettings);
    m->addSeparator();
    connect(m->addAction(QStringLiteral("Start &Check")), &QAction::triggered, this,
            &TrayModule::startCheckIfIdle);
    connect(m->addAction(QStringLiteral("&About...")), &QAction::triggered, this,
            &TrayModule::showAbout);
    m->addSeparator();
    connect(m->addAction(QStringLiteral("E&xit")), &QAction::triggered, this,
            &TrayModule::exitProgram);

    for (int i = 1; i <= n; ++i) {
        if (aAccounts[i - 1].check) {
            m->findChild<QAction*>(QStringLiteral("Item_%1").arg(i))->setChecked(true);
        }
    }
    followPush();
}

void TrayModule::followPush() {
    if (push && online_ && !asleep_) {
        push->follow();
    }
}

void TrayModule::listenTo(SystemEvents* events) {
    connect(events, &SystemEvents::sleeping, this, &TrayModule::sleepChanged);
    connect(events, &SystemEvents::onlineChanged, this, &TrayModule::networkChanged);
    if (!events->online()) {
        networkChanged(false);
    }
}

void TrayModule::sleepChanged(bool sleeping) {
    asleep_ = sleeping;
    if (sleeping) {
        resumePass_->stop();
        push->closeAll();
        return;
    }
    // The network comes back a moment after the resume; without it, its return runs the pass.
    if (online_) {
        resumePass_->start(resumeSettleMs);
    }
}

void TrayModule::networkChanged(bool online) {
    if (online == online_) {
        return;
    }
    online_ = online;
    if (!online) {
        resumePass_->stop();
        push->closeAll();
        if (!lChecking) {
            showOffline(*this);
        }
        return;
    }
    if (!asleep_) {
        resumePass_->start(0);
    }
}

void TrayModule::passEnded() {
    if (std::exchange(passAfterPass_, false)) {
        checkSoon();  // for an account signed in while it ran
    }
    followPush();
    if (!online_) {
        showOffline(*this);
    }
}

void TrayModule::timerTick() {
    if (!online_) {
        if (!lChecking) {
            showOffline(*this);
        }
        return;
    }
    startCheckIfIdle();
}

void TrayModule::runPass() {
    STARTCHECK(*this);
}

void TrayModule::afterSave() {
    // An account signed in before it was saved is checked once it is.
    checkAfterSettings_ = lCheckAtStart || std::exchange(signedInMeanwhile_, false);
}

void TrayModule::checkSoon() {
    // An automatic pass: none without a network.
    QTimer::singleShot(0, this, [this] {
        if (online_) {
            startCheckIfIdle();
        } else if (!lChecking) {
            showOffline(*this);
        }
    });
}

void TrayModule::ACTTOGGLE(const QAction* item) {
    if (!item) {
        return;
    }
    const QString name = item->objectName();
    const int sep = name.indexOf(QLatin1Char('_'));
    if (sep < 0) {
        return;
    }
    bool ok = false;
    const int n = name.mid(sep + 1).toInt(&ok);
    if (!ok || n < 1 || n > static_cast<int>(aAccounts.size())) {
        return;
    }
    const bool flag = toggleAccountCheck(*this, n);
    if (QAction* mark = menu_ ? menu_->findChild<QAction*>(name) : nullptr) {
        mark->setChecked(flag);
    }
    showAccountState(n);
    followSignInNeed(n);
    followPush();
}

void TrayModule::startCheckIfIdle() {
    if (!lChecking) {
        runPass();
    }
}

void TrayModule::openSettings() {
    // An open dialog is brought to the front; a second one is never opened.
    const bool outer = !settingsOpen_;
    settingsOpen_ = true;
    SETTINGS(*this);
    if (outer) {
        settingsOpen_ = false;
        signedInMeanwhile_ = false;
    }
    // Not from inside the dialog's own loop: the pass comes once it has gone.
    if (std::exchange(checkAfterSettings_, false)) {
        checkSoon();
    }
}

std::vector<int> TrayModule::accountsNeedingSignIn() const {
    std::vector<int> due;
    for (const int n : signInDue_) {
        if (n >= 1 && n <= static_cast<int>(aAccounts.size())) {
            due.push_back(n);
        }
    }
    return due;
}

void TrayModule::followSignInNeed(int n) {
#if TALLYHAWK_SIGN_IN
    if (n < 1 || n > static_cast<int>(aAccounts.size())) {
        return;
    }
    const auto state = check.states.find(n);
    if (state != check.states.end() && state->second == kCheckingState) {
        return;  // the visit has not said yet
    }
    const Account& account = aAccounts[n - 1];
    const bool needs = account.check && !oauthProviderKey(account).empty() &&
                       state != check.states.end() && state->second == kSignInNeededState;
    if (needs && signInDue_.insert(n).second) {
        // Told once, until the need goes: not again at every pass.
        if (lNotify) {
            notifier->showSignInNeeded(n, toQt(account.name));
        }
    } else if (!needs && signInDue_.erase(n) > 0) {
        notifier->withdrawSignInNeeded(n);
    }
    updateSignInItem();
#else
    (void)n;
#endif
}

void TrayModule::updateSignInItem() {
    if (!menu_) {
        return;
    }
    const bool any = !accountsNeedingSignIn().empty();
    if (any && !signInItem_) {
        // Below the accounts, before the separator.
        const QList<QAction*> rows = menu_->actions();
        const auto at = static_cast<qsizetype>(aAccounts.size());
        auto* item = new QAction(QStringLiteral("Sign in\u2026"), menu_);
        item->setObjectName(QStringLiteral("SignIn"));
        connect(item, &QAction::triggered, this, &TrayModule::signInChosen);
        menu_->insertAction(at < rows.size() ? rows[at] : nullptr, item);
        signInItem_ = item;
    } else if (!any && signInItem_) {
        menu_->removeAction(signInItem_);
        signInItem_->deleteLater();  // its action may be the one running
        signInItem_ = nullptr;
    }
}

void TrayModule::signInChosen() {
#if TALLYHAWK_SIGN_IN
    if (SignInTurn::takenElsewhere()) {
        return;
    }
    const std::vector<int> due = accountsNeedingSignIn();
    if (due.empty()) {
        return;
    }
    int n = due.front();
    if (due.size() > 1) {
        SignInTurn turn;  // the choice is the sign-in's first window
        QDialog choice;
        choice.setObjectName(QStringLiteral("Form_SignInChoice"));
        choice.setWindowTitle(QStringLiteral("Sign in"));
        auto* layout = new QVBoxLayout(&choice);
        layout->addWidget(new QLabel(QStringLiteral("Sign in for the account:"), &choice));
        auto* accounts = new QComboBox(&choice);
        accounts->setObjectName(QStringLiteral("Combo_1"));
        for (const int k : due) {
            accounts->addItem(toQt(aAccounts[k - 1].name));
        }
        layout->addWidget(accounts);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        auto* ok = new QPushButton(QStringLiteral("Sign in\u2026"), &choice);
        ok->setObjectName(QStringLiteral("Button_1"));
        ok->setDefault(true);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), &choice);
        cancel->setObjectName(QStringLiteral("Button_2"));
        buttons->addWidget(ok);
        buttons->addWidget(cancel);
        layout->addLayout(buttons);
        connect(ok, &QPushButton::clicked, &choice, &QDialog::accept);
        connect(cancel, &QPushButton::clicked, &choice, &QDialog::reject);
        holdSignInWindow(&choice);
        choice.adjustSize();
        centreWindow(&choice);
        const int list = static_cast<int>(check.loads);
        if (choice.exec() != QDialog::Accepted || static_cast<int>(check.loads) != list) {
            return;  // no, or the list changed meanwhile: the numbers are another's
        }
        n = due[static_cast<std::size_t>(std::max(0, accounts->currentIndex()))];
    }
    signIn(n);
#endif
}

void TrayModule::signIn(int n) {
#if TALLYHAWK_SIGN_IN
    if (n < 1 || n > static_cast<int>(aAccounts.size())) {
        return;
    }
    const Account account = aAccounts[n - 1];  // a save meanwhile replaces the list
    if (oauthProviderKey(account).empty()) {
        return;
    }
    // Whether it outlasts the run goes to the log: there is no window here to say it in.
    const AccountSignIn r =
        signInAccount(nullptr, *this, account, AskFields::WhenMissing,
                      [this](const std::string& text) { logLine(*this, text); });
    if (r.outcome != SignInResult::Outcome::SignedIn &&
        r.outcome != SignInResult::Outcome::Abandoned) {
        ATTENTION(nullptr, toQt("Sign-in failed: " + r.reason));
    }
#else
    (void)n;
#endif
}

void TrayModule::signedIn(const std::string& server, const std::string& login) {
    bool saved = false;  // an account of the list has that server and login
    for (int n = 1; n <= static_cast<int>(aAccounts.size()); ++n) {
        const Account& a = aAccounts[n - 1];
        if (oauthProviderKey(a).empty() || trimSpacesTabsCrLf(a.server) != server ||
            trimSpacesTabsCrLf(a.login) != login) {
            continue;
        }
        saved = true;
        if (signInDue_.erase(n) > 0) {
            notifier->withdrawSignInNeeded(n);
        }
        const auto state = check.states.find(n);
        if (state != check.states.end() && state->second == kSignInNeededState) {
            check.states.erase(state);
            showAccountState(n);
        }
    }
    updateSignInItem();
    if (!saved) {
        if (settingsOpen_) {
            signedInMeanwhile_ = true;  // a new account: checked once it is saved
        }
        return;
    }
    // Checked at once, or right after the pass under way.
    if (lChecking) {
        passAfterPass_ = true;
    } else {
        checkSoon();
    }
}

QString aboutText(const std::string& configFile) {
    return QStringLiteral("Tallyhawk version " TALLYHAWK_VERSION
                          "\nCopyright (C) The Tallyhawk developers\n"
                          "Configuration file: ") +
           toQt(configFile);
}

void TrayModule::showAbout() {
    QMessageBox box;
    box.setObjectName(QStringLiteral("AboutBox"));
    // No application name: the title carries only the word.
    box.setWindowTitle(QStringLiteral("About"));
    box.setTextFormat(Qt::PlainText);  // a path is no markup
    box.setText(aboutText(CINIFILE));
    const int size = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
    const QIcon icon = LOADMAINICON(QStringLiteral("ICON_1"));
    if (!icon.isNull()) {
        box.setIconPixmap(icon.pixmap(size, size));
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

void TrayModule::seeNews() {
    const bool had = !check.news.empty();
    newsSeen(*this);
    if (had) {
        notifier->withdraw();
    }
}

void TrayModule::leftClick() {
    seeNews();
    if (lChecking) {
        // Ends the session of the pass in progress; the pass itself goes on.
        if (oPop3) {
            oPop3->Close();
        }
        return;
    }
    runPass();
}

void TrayModule::rightClick() {
    seeNews();
    if (menu_) {
        menu_->popup(QCursor::pos());
        menu_->activateWindow();
    }
}

void TrayModule::reportNewMail(const QString& summary) {
    if (lNotify) {
        notifier->show(summary);
    }
}

void TrayModule::notificationClicked(bool mail) {
    if (mail && !mailProgram->start()) {
        std::fprintf(stderr, "Tallyhawk: could not start the mail program %s\n",
                     mailProgram->commandLine().join(QLatin1Char(' ')).toLocal8Bit().constData());
    }
    // The popup told the news: seen, as a click on the icon, but no pass is started.
    seeNews();
}

void TrayModule::exitProgram() {
    push->closeAll();
    notifier->withdrawNow();
    notify->hide();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace tallyhawk
