// The tray program.
#include <QApplication>
#include <QByteArray>
#include <QList>
#include <cstdio>
#include <cstdlib>

#include "pop3/pop3.h"
#include "ui/start.h"
#include "ui/tray_icon.h"

namespace {

// What the platform layer says while it starts; shown only once it has come up, so that a
// missing display gives one line and not the platform's explanation of plugins.
QList<QByteArray> startupMessages;

void startupHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        std::fputs("Tallyhawk: cannot open the display\n", stderr);
        std::_Exit(1);
    }
    QByteArray line =
        context.category && *context.category && qstrcmp(context.category, "default") != 0
            ? QByteArray(context.category) + ": " + text.toLocal8Bit()
            : text.toLocal8Bit();
    startupMessages.append(line);
}

}  // namespace

int main(int argc, char** argv) {
    tallyhawk::SOCKETINIT();

    qInstallMessageHandler(startupHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);
    for (const QByteArray& line : startupMessages) {
        std::fprintf(stderr, "%s\n", line.constData());
    }

    QApplication::setApplicationName(QStringLiteral("Tallyhawk"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tallyhawk"));
    QApplication::setWindowIcon(tallyhawk::LOADMAINICON(QStringLiteral("ICON_1")));
    return tallyhawk::MAIN();
}
