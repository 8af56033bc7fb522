// One check pass over the given accounts, headless, as a whole process.
//   check_bench HOST:PORT[,HOST:PORT...] STOREDCOUNT user:pass ...
// With several servers the accounts take them in turn: the first account the first server, the
// second the second, and so on round.
// Every account's stored count is set to STOREDCOUNT first, so with that many messages the pass
// ends on "no new mail" (no blinking) and the run measures the network work alone.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "check/check.h"

namespace {

struct PrintingTray : tallyhawk::TrayView {
    std::string lastTip;
    void setNotifyIcon(const std::string&) override {}
    void setNotifyTooltip(const std::string& text) override { lastTip = text; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST:PORT[,HOST:PORT...] STOREDCOUNT user:pass ...\n",
                     argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    tallyhawk::SOCKETINIT();
    char dirTemplate[] = "/tmp/tallyhawk-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        return 1;
    }
    tallyhawk::MainModule m;
    m.CINIFILE = std::string(dirTemplate) + "/bench.ini";
    PrintingTray tray;
    m.tray = &tray;
    std::vector<std::string> servers;
    for (std::string list = argv[1];;) {
        const auto comma = list.find(',');
        servers.push_back(list.substr(0, comma));
        if (comma == std::string::npos) {
            break;
        }
        list.erase(0, comma + 1);
    }
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto colon = arg.find(':');
        m.aAccounts.push_back({arg.substr(0, colon), servers[(i - 3) % servers.size()],
                               arg.substr(0, colon), arg.substr(colon + 1), true});
        tallyhawk::WRITEINI(tallyhawk::accountSection(i - 2), "MailBox", argv[2], m.CINIFILE);
    }
    tallyhawk::STARTCHECK(m);
    // The pass goes on from the event loop, told by its visits; it is over once lChecking is
    // false again.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!m.lChecking) {
            QCoreApplication::quit();
        }
    });
    poll.start(1);
    if (m.lChecking) {
        QCoreApplication::exec();
    }
    std::printf("%s\n", tray.lastTip.c_str());
    std::remove(m.CINIFILE.c_str());
    rmdir(dirTemplate);
    return 0;
}
