#include "ui/main_window.h"

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ui/notifier.h"
#include "ui/settings_dialog.h"
#include "ui/toolkit.h"
#include "ui/tray_icon.h"

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define TALLYHAWK_XCB 1
#endif

namespace tallyhawk {

namespace {

// The X11 tray icon is a window of our own, so an open modal window (the prompt, the settings
// dialog, the About box) blocks its clicks. The tray must keep working there: presses on it
// are taken before the blocking and run as the tray actions.
class ModalTrayPresses : public QAbstractNativeEventFilter {
  public:
    explicit ModalTrayPresses(TrayModule* module) : module_(module) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
#ifdef TALLYHAWK_XCB
        if (type != "xcb_generic_event_t" || !QApplication::activeModalWidget()) {
            return false;
        }
        quint32 window = 0;
        quint32 button = 0;
        if (!pressOf(static_cast<const xcb_generic_event_t*>(message), window, button) ||
            !isTrayWindow(window)) {
            return false;
        }
        // Queued: the action may run a whole pass, which does not belong inside event reading.
        if (button == 1) {
            QMetaObject::invokeMethod(module_, &TrayModule::leftClick, Qt::QueuedConnection);
        } else if (button == 3) {
            QMetaObject::invokeMethod(module_, &TrayModule::rightClick, Qt::QueuedConnection);
        }
        return true;
#else
        (void)type;
        (void)message;
        return false;
#endif
    }

  private:
#ifdef TALLYHAWK_XCB
    // A button press, as a core event or as an input-extension (XI2) device event, which is
    // what the toolkit asks the server for when it can.
    static bool pressOf(const xcb_generic_event_t* event, quint32& window, quint32& button) {
        const int kind = event->response_type & 0x7f;
        if (kind == XCB_BUTTON_PRESS) {
            const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
            window = press->event;
            button = press->detail;
            return true;
        }
        if (kind == XCB_GE_GENERIC) {
            // XI2 device event: event type at byte 8, button at 16, event window at 24.
            struct DeviceEvent {
                quint8 responseType, extension;
                quint16 sequence;
                quint32 length;
                quint16 eventType, deviceId;
                quint32 time, detail, root, event, child;
            };
            const auto* dev = reinterpret_cast<const DeviceEvent*>(event);
            constexpr quint16 kXiButtonPress = 4;
            if (dev->eventType == kXiButtonPress) {
                window = dev->event;
                button = dev->detail;
                return true;
            }
        }
        return false;
    }
#endif

    static bool isTrayWindow(quint32 id) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->internalWinId() == id &&
                qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) {
                return true;
            }
        }
        return false;
    }

    TrayModule* module_;
};

}  // namespace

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
            notify->systemTrayIcon()->showMessage(title, text,
                                                  LOADTRAYICON(QStringLiteral("ICON_2")));
        },
        {}, this);
    connect(notify, &NotifyIcon::newMailReported, this, &TrayModule::reportNewMail);
    connect(notifier, &DesktopNotifier::newsSeen, this, &TrayModule::notificationClicked);
    connect(notify->systemTrayIcon(), &QSystemTrayIcon::messageClicked, this,
            &TrayModule::notificationClicked);
    // A tick that finds a pass busy is dropped, not kept for later. The pass runs outside the
    // timer's own delivery, since the toolkit does not deliver a timer again while its handler
    // runs, and ticks during the new-mail blink of a pass must start a new one.
    connect(Timer_1, &QTimer::timeout, this, &TrayModule::startCheckIfIdle, Qt::QueuedConnection);
    connect(Form_1, &MainWindow::closeRequested, this, &TrayModule::exitProgram);

    modalPresses_ = std::make_unique<ModalTrayPresses>(this);
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->installNativeEventFilter(modalPresses_.get());
    }
}

TrayModule::~TrayModule() {
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(modalPresses_.get());
    }
    delete menu_;
    delete Form_1;
}

QMenu* TrayModule::trayMenu() const {
    return menu_;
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

    // The old menu may be the one whose action is running right now.
    if (menu_) {
        menu_->deleteLater();
    }
    auto* m = new QMenu;
    m->setObjectName(QStringLiteral("TrayMenu"));
    menu_ = m;

    const int n = static_cast<int>(aAccounts.size());
    for (int i = 1; i <= n; ++i) {
        QAction* item = m->addAction(toQt(aAccounts[i - 1].name));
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
}

void TrayModule::startCheckIfIdle() {
    if (!lChecking) {
        STARTCHECK(*this);
    }
}

void TrayModule::openSettings() {
    // An open dialog is brought to the front; a second one is never opened.
    SETTINGS(*this);
}

QString aboutText() {
    return QStringLiteral("Tallyhawk version 1.2.5\nCopyright (C) The Tallyhawk developers");
}

void TrayModule::showAbout() {
    QMessageBox box;
    box.setObjectName(QStringLiteral("AboutBox"));
    // No application name: the title carries only the word.
    box.setWindowTitle(QStringLiteral("About"));
    box.setText(aboutText());
    const int size = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
    const QIcon icon = LOADMAINICON(QStringLiteral("ICON_1"));
    if (!icon.isNull()) {
        box.setIconPixmap(icon.pixmap(size, size));
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

void TrayModule::leftClick() {
    newsSeen(*this);
    if (lChecking) {
        // Ends the session of the pass in progress; the pass itself goes on.
        if (oPop3) {
            oPop3->Close();
        }
        return;
    }
    STARTCHECK(*this);
}

void TrayModule::rightClick() {
    newsSeen(*this);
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

void TrayModule::notificationClicked() {
    // The popup told the news: seen, as a click on the icon, but no pass is started.
    newsSeen(*this);
}

void TrayModule::exitProgram() {
    notify->hide();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace tallyhawk
