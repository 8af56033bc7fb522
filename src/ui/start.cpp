#include "ui/start.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "ui/main_window.h"
#include "ui/password_prompt.h"
#include "ui/splash.h"
#include "ui/toolkit.h"
#include "ui/tray_icon.h"
#include "ui/wave_player.h"

namespace tallyhawk {

namespace {

// Said on standard error and in a box that does not hold up the start.
void tellUnreadableConfig(const std::string& file, const std::string& why) {
    const std::string what = "the configuration file " + file + ": " + why +
                             ". Going on with the default settings; the file is left as it is.";
    std::fprintf(stderr, "Tallyhawk: cannot read %s\n", what.c_str());
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Attention"),
                                QStringLiteral("Cannot read ") + toQt(what), QMessageBox::Ok);
    box->setObjectName(QStringLiteral("Attention"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

}  // namespace

void startUp(TrayModule& m, const std::string& exePath, const std::string& configHome) {
    // Closing the splash or a dialog must not end the program: only Form_1 does.
    QApplication::setQuitOnLastWindowClosed(false);

    locateConfig(m, exePath, configHome);

    m.notify->setNotifyIcon("ICON_1");
    m.notify->setNotifyTooltip("Tallyhawk: Left Click - Start/Stop, Right Click - Menu");
    m.notify->show();

    if (const std::string why = startConfig(m); !why.empty()) {
        tellUnreadableConfig(m.CINIFILE, why);
    }
    m.RIGHTMENU();
    m.restartCheckTimer();

    showSplash(m.lSplash);
}

int MAIN() {
    TrayModule m;
    QtWavePlayer wave;
    DialogPasswordPrompt prompt;
    m.wave = &wave;
    m.prompt = &prompt;
    startUp(m, fromQt(QCoreApplication::applicationFilePath()));
    return QApplication::exec();
}

}  // namespace tallyhawk
