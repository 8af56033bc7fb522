#include "ui/start.h"

#include <QApplication>

#include "ui/main_window.h"
#include "ui/password_prompt.h"
#include "ui/splash.h"
#include "ui/toolkit.h"
#include "ui/tray_icon.h"
#include "ui/wave_player.h"

namespace tallyhawk {

void startUp(TrayModule& m, const std::string& exePath, const std::string& configHome) {
    // Closing the splash or a dialog must not end the program: only Form_1 does.
    QApplication::setQuitOnLastWindowClosed(false);

    locateConfig(m, exePath, configHome);

    m.notify->setNotifyIcon("ICON_1");
    m.notify->setNotifyTooltip("Tallyhawk: Left Click - Start/Stop, Right Click - Menu");
    m.notify->show();

    startConfig(m);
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
