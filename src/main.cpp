// The tray program.
#include <QApplication>
#include <QByteArray>
#include <QList>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/version.h"
#include "mail/pop3.h"
#include "ui/start.h"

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

const char* const kHelp =
    "Usage: tallyhawk [--help | --version]\n"
    "\n"
    "Tallyhawk watches up to 16 mailboxes over POP3 or IMAP, also over TLS, from the\n"
    "notification area, and tells you when new mail has arrived. It never downloads,\n"
    "shows or deletes mail. Its settings dialog opens from the tray icon's menu.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "The settings are kept in tallyhawk.ini next to the program when there is one,\n"
    "else in $XDG_CONFIG_HOME/tallyhawk/ (~/.config/tallyhawk/ without it).\n"
    "The toolkit's own options (-platform, -display, ...) are taken as well.\n"
    "See tallyhawk(1).\n";

// What the command line asks for before anything starts: help or the version, each on standard
// output. -1 when the program is to start.
int answerCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("Tallyhawk version " TALLYHAWK_VERSION);
            return 0;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Every visit runs on a thread of its own, and glibc gives each new thread an arena of its
    // own (up to eight per core) that keeps what the visit freed once the thread has ended:
    // after a few passes the program would hold a heap per visit ever made. One heap for all:
    // the visits allocate little and mostly wait for their servers, and what one frees the
    // next pass (or the tray) takes again.
    mallopt(M_ARENA_MAX, 1);
    // Blocks of a listing's size and up are mapped on their own and given back when freed,
    // instead of leaving holes in the heap that its top cannot be trimmed past.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
    tallyhawk::protectProcessMemory();  // before any password is read
    if (const int code = answerCommandLine(argc, argv); code >= 0) {
        return std::fflush(stdout) == 0 ? code : 1;
    }
    tallyhawk::SOCKETINIT();

    qInstallMessageHandler(startupHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);
    for (const QByteArray& line : startupMessages) {
        std::fprintf(stderr, "%s\n", line.constData());
    }
    // The toolkit has taken its own options out; anything left is not ours either.
    if (argc > 1) {
        std::fprintf(stderr,
                     "Tallyhawk: unknown option \"%s\" (\"tallyhawk --help\" lists the options)\n",
                     argv[1]);
        return 2;
    }

    QApplication::setApplicationName(QStringLiteral("Tallyhawk"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tallyhawk"));
    return tallyhawk::MAIN();
}
