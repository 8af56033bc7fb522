#include "ui/start.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "check/state_file.h"
#include "config/atomic_file.h"
#include "config/paths.h"
#include "ui/desktop_keyring.h"
#if TALLYHAWK_SIGN_IN
#include "ui/sign_in_window.h"
#endif
#include "ui/main_window.h"
#include "ui/password_prompt.h"
#include "ui/splash.h"
#include "ui/system_events.h"
#include "ui/toolkit.h"
#include "ui/tray_icon.h"
#include "ui/wave_player.h"
#include "ui/x11.h"

namespace tallyhawk {

namespace {

// Said on standard error and in a box that does not hold up the start.
void tellUnreadableConfig(const std::string& file, const std::string& why) {
    const std::string what = "the configuration file " + file + ": " + why +
                             ". Going on with the default settings; the file is left as it is.";
    std::fprintf(stderr, "Tallyhawk: cannot read %s\n", what.c_str());
    QMessageBox* box = attentionBox(nullptr, QStringLiteral("Cannot read ") + toQt(what));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

// A place another user may change could hold a file of theirs, or a link that makes our writes
// land on a file they choose: nothing there is read or written.
void tellRefusedConfig(const std::string& file, const std::string& why) {
    const std::string what = "the configuration file " + file + ": " + why +
                             ". Going on with the default settings; nothing is written.";
    std::fprintf(stderr, "Tallyhawk: refusing %s\n", what.c_str());
    QMessageBox* box = attentionBox(nullptr, QStringLiteral("Refusing ") + toQt(what));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

// On standard error, and in a box where there is a screen a user looks at.
void sayAlreadyRunning(const std::string& configFile) {
    const QString text =
        QStringLiteral("Tallyhawk is already running with the configuration file ") +
        toQt(configFile);
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QApplication::setWindowIcon(LOADMAINICON(QStringLiteral("ICON_1")));
        ATTENTION(nullptr, text);
    }
}

}  // namespace

bool protectProcessMemory() {
    if (const char* allow = std::getenv("TALLYHAWK_ALLOW_CORE");
        allow && std::string(allow) == "1") {
        return false;
    }
#ifndef _WIN32
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#endif
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    return true;
}

bool startUp(TrayModule& m, const std::string& exePath, const std::string& configHome) {
    // Closing the splash or a dialog must not end the program: only Form_1 does.
    QApplication::setQuitOnLastWindowClosed(false);

    locateConfig(m, exePath, configHome);
    // Two programs on one file would show two icons, check twice per interval and write the
    // file against each other.
    switch (m.instanceLock.acquire(m.CINIFILE)) {
        case InstanceLock::Outcome::Held:
            break;
        case InstanceLock::Outcome::Busy:
            return false;
        case InstanceLock::Outcome::Unavailable:
            std::fprintf(stderr, "Tallyhawk: cannot tell whether it runs already (%s)\n",
                         m.instanceLock.error().c_str());
            break;
    }

    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fputs("Tallyhawk: no notification area found; the icon shows once one appears\n",
                   stderr);
    }
    m.notify->setNotifyIcon("ICON_1");
    m.notify->setNotifyTooltip("Tallyhawk: Left Click - Start/Stop, Right Click - Menu");
    m.notify->show();
    // The icon's request to the tray goes out now, not once the file is read and written.
    x11::flush();
    // Windows get their icon from here on; the tray icon's own window never needs one.
    x11::noWindowIconOnTray();
    QApplication::setWindowIcon(LOADMAINICON(QStringLiteral("ICON_1")));

    const std::string refused = unsafePlaceOf(m.CINIFILE);
    const std::string why = refused.empty() ? startConfig(m, true) : refused;
    if (!refused.empty()) {
        tellRefusedConfig(m.CINIFILE, refused);
    } else if (!why.empty()) {
        tellUnreadableConfig(m.CINIFILE, why);
    }
    m.RIGHTMENU();
    if (why.empty()) {
        restoreRemembered(m);
    } else {
        m.check.stateFile = CheckMemory::StateFile::Unreadable;  // beside it, nothing either
    }
    m.restartCheckTimer();
    // Once the message loop runs, before the pass at start-up: the network's state and logind
    // are asked over the system bus, which the start need not wait for.
    QTimer::singleShot(0, &m, [&m] { m.listenTo(new SystemEvents(&m)); });

    showSplash(m.lSplash);
    if (m.lCheckAtStart) {
        m.checkSoon();  // once the message loop runs, the splash gone
    }
    return true;
}

int MAIN() {
    TrayModule m;
    QtWavePlayer wave;
    DialogPasswordPrompt prompt;
    DesktopKeyring keyring;
    m.wave = &wave;
    m.prompt = &prompt;
    m.keyring = &keyring;
#if TALLYHAWK_SIGN_IN
    tokensFromConfiguration(m);
#endif
    if (!startUp(m, fromQt(QCoreApplication::applicationFilePath()))) {
        sayAlreadyRunning(m.CINIFILE);
        return 1;
    }
    const int code = QApplication::exec();
    endGoodbyes();
    return code;
}

}  // namespace tallyhawk
