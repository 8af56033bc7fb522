// One check pass over the given accounts, headless, as a whole process.
//   check_bench [--state DIR] HOST:PORT[,HOST:PORT...] STOREDCOUNT user:pass ...
// With several servers the accounts take them in turn: the first account the first server, the
// second the second, and so on round.
// Every account's stored count is set to STOREDCOUNT first, so with that many messages the pass
// ends on "no new mail" (no blinking) and the run measures the network work alone.
// With --state the configuration and the state file live in DIR and stay, "Remember" on: each
// run starts with what the last one learnt, as the program does from one pass to the next.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/state_file.h"

namespace {

struct PrintingTray : tallyhawk::TrayView {
    std::string lastTip;
    void setNotifyIcon(const std::string&) override {}
    void setNotifyTooltip(const std::string& text) override { lastTip = text; }
};

}  // namespace

int main(int argc, char** argv) {
    std::string stateDir;
    if (argc > 2 && std::string(argv[1]) == "--state") {
        stateDir = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s [--state DIR] HOST:PORT[,HOST:PORT...] STOREDCOUNT user:pass ...\n",
                     argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    tallyhawk::SOCKETINIT();
    char dirTemplate[] = "/tmp/tallyhawk-bench-XXXXXX";
    if (stateDir.empty() && !mkdtemp(dirTemplate)) {
        return 1;
    }
    tallyhawk::MainModule m;
    m.CINIFILE = (stateDir.empty() ? std::string(dirTemplate) : stateDir) + "/bench.ini";
    m.log = [](const std::string&) {};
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
    if (!stateDir.empty()) {
        tallyhawk::restoreRemembered(m);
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
    if (stateDir.empty()) {
        std::remove(m.CINIFILE.c_str());
        rmdir(dirTemplate);
    }
    tallyhawk::endGoodbyes();
    return 0;
}
