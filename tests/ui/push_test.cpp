// Push as the tray program does it against a real Dovecot: mail told by IDLE and reported at once
// with half an hour between visits, the connection lost and made again, a server that stops
// answering; "Push" off; a suspend and the resume told by a stand-in for logind on the test's own
// bus; the network going and coming back.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/idle_watch.h"
#include "check/push.h"
#include "config/config.h"
#include "config/paths.h"
#include "desktop.h"
#include "dovecot_fixture.h"
#include "net/socket_api.h"
#include "pass_wait.h"
#include "temp_dir.h"
#include "ui/main_window.h"
#include "ui/system_events.h"
#include "ui/tray_icon.h"

namespace tallyhawk::test {
namespace {

using namespace std::chrono_literals;

// Handles events until ok() holds or ms have passed; returns ok().
bool pumpUntil(const std::function<bool()>& ok, int ms) {
    QElapsedTimer t;
    t.start();
    while (!ok() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return ok();
}

void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}

// The Dovecot mail processes ("imap") of the fixture's server.
std::vector<pid_t> imapProcesses(const DovecotServer& server) {
    std::ifstream pidFile(server.dir() + "/base/master.pid");
    pid_t master = 0;
    pidFile >> master;
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(imap)") == std::string::npos) {
            continue;
        }
        char state = 0;
        pid_t parent = 0;
        std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent);
        if (parent == master && state != 'Z') {
            found.push_back(pid);
        }
    }
    if (proc) {
        closedir(proc);
    }
    return found;
}

// Short push times for the test's process; the program's own are restored after.
struct PushBounds {
    explicit PushBounds(int reIdleMs = 25 * 60 * 1000, int answerMs = 30'000) {
        IdleBounds b;
        b.reIdleMs = reIdleMs;
        b.answerMs = answerMs;
        b.firstRetryMs = 200;
        b.lastRetryMs = 1000;
        setIdleBoundsForTesting(b);
    }
    ~PushBounds() { setIdleBoundsForTesting({}); }
};

class PushTest : public ::testing::Test {
  protected:
    void SetUp() override { SOCKETINIT(); }

    TempDir dir;
    std::string exe() const { return dir.file("tallyhawk"); }

    // One account per user of the server (IMAP, or POP3 with pop3), half an hour between visits.
    void writeConfig(const DovecotServer& server, const std::vector<std::string>& users, bool push,
                     bool pop3 = false) {
        ConfigModule c;
        locateConfig(c, exe(), dir.file("home"));
        AccountList accounts;
        for (const std::string& user : users) {
            Account a;
            a.name = user;
            a.server = pop3 ? server.hostPort() : server.imapServer();
            a.login = user;
            a.password = "pw";
            a.check = true;
            accounts.push_back(a);
        }
        // No desktop notifications and no keyring: they would talk to a session bus of their own.
        ASSERT_TRUE(SAVECONFIG(c, accounts, "", 30, false, false, true, false, false, push));
    }

    // The module on that file, as start-up leaves it (menu, timer, push connections).
    void load(TrayModule& m) {
        locateConfig(m, exe(), dir.file("home"));
        ASSERT_EQ(startConfig(m), "");
        m.RIGHTMENU();
        m.restartCheckTimer();
        watch(m);
    }

    // Counts the visits of visits (each shows its account as being checked), when the first
    // came, and the reports of news.
    void watch(TrayModule& m) {
        clock.start();
        QObject::connect(m.notify, &NotifyIcon::accountStateChanged,
                         [this](int, const QString& state) {
                             if (state.startsWith(QStringLiteral("checking"))) {
                                 visitTimes.push_back(clock.elapsed());
                                 ++visits;
                             }
                         });
        QObject::connect(m.notify, &NotifyIcon::newMailReported, [this](const QString& text) {
            reports.push_back(text.toStdString());
            reported.start();
        });
    }

    bool idling(const TrayModule& m, int n, int ms = 5000) {
        return pumpUntil(
            [&] {
                const auto s = m.push->status(n);
                return s && s->state == IdleWatch::State::Idling;
            },
            ms);
    }

    int visits = 0;
    std::vector<qint64> visitTimes;  // ms on clock
    QElapsedTimer clock;
    std::vector<std::string> reports;
    QElapsedTimer reported;
};

// The server announces IDLE; mail dropped into the mailbox is reported within 2 s, as a pass
// reports it, though the next pass is half an hour away: one report for mail that comes together,
// counted from the mark the pass left.
TEST_F(PushTest, MailDeliveredIsReportedWithinTwoSecondsWithHalfAnHourBetweenPasses) {
    DovecotServer server({{"home", "pw", 2}, {"work", "pw", 0}});
    writeConfig(server, {"home", "work"}, true);
    TrayModule m;
    load(m);
    ASSERT_EQ(m.Timer_1->interval(), 30 * 60 * 1000);
    m.startCheckIfIdle();  // what is there already is not news
    waitForPass(m);
    ASSERT_EQ(reports, std::vector<std::string>{"home: 2"});
    newsSeen(m);
    reports.clear();
    visits = 0;
    ASSERT_TRUE(idling(m, 1)) << "IDLE announced and entered";
    ASSERT_TRUE(idling(m, 2));

    QElapsedTimer delivered;
    delivered.start();
    server.addMessages("home", 1);
    server.addMessages("work", 2);
    ASSERT_TRUE(pumpUntil([&] { return !reports.empty(); }, 2000));
    const qint64 latency = delivered.elapsed() - reported.elapsed();
    EXPECT_LT(latency, 2000);
    pumpFor(300);
    EXPECT_EQ(reports, std::vector<std::string>{"3 new: home 1, work 2"});
    EXPECT_EQ(m.notify->tooltip(), "home: 1, work: 2");
    EXPECT_EQ(visits, 0) << "no pass: the accounts told of are visited alone";
    EXPECT_EQ(m.check.states[1], "1 new");
    EXPECT_EQ(m.check.states[2], "2 new");
    EXPECT_EQ(GETINI("1/16", "MailBox", "", m.CINIFILE), "3");
    EXPECT_GE(m.push->status(1)->arrivals, 1);
}

// Dovecot's mail process serving the IDLE connection dies: the connection is made again after
// the retry delay and tells of the next mail.
TEST_F(PushTest, ConnectionTheServerDropsIsMadeAgain) {
    PushBounds bounds;
    DovecotServer server({{"home", "pw", 0}});
    writeConfig(server, {"home"}, true);
    TrayModule m;
    load(m);
    ASSERT_TRUE(idling(m, 1));
    pumpFor(200);  // any pass's mail process gone
    const std::vector<pid_t> serving = imapProcesses(server);
    ASSERT_EQ(serving.size(), 1u);
    ::kill(serving[0], SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return m.push->status(1)->connections == 2; }, 3000));
    ASSERT_TRUE(idling(m, 1));
    server.addMessages("home", 1);
    EXPECT_TRUE(pumpUntil([&] { return !reports.empty(); }, 2000));
    EXPECT_EQ(reports, std::vector<std::string>{"home: 1"});
}

// The mail process stops (as a server that hangs): the DONE of the next re-IDLE goes unanswered,
// which is noticed within the answer bound, and a new connection takes over.
TEST_F(PushTest, ServerThatStopsAnsweringIsNoticedWithinTheBound) {
    PushBounds bounds(500, 1000);
    DovecotServer server({{"home", "pw", 0}});
    writeConfig(server, {"home"}, true);
    TrayModule m;
    load(m);
    ASSERT_TRUE(idling(m, 1));
    pumpFor(100);
    const std::vector<pid_t> serving = imapProcesses(server);
    ASSERT_EQ(serving.size(), 1u);
    ::kill(serving[0], SIGSTOP);
    QElapsedTimer stopped;
    stopped.start();
    const bool noticed =
        pumpUntil([&] { return m.push->status(1)->state != IdleWatch::State::Idling; }, 4000);
    const qint64 took = stopped.elapsed();
    const std::string reason = m.push->status(1)->reason;
    ::kill(serving[0], SIGCONT);
    ASSERT_TRUE(noticed);
    // At most one period to the DONE, then the bound.
    EXPECT_LT(took, 500 + 1000 + 700);
    EXPECT_EQ(reason, "no answer in 1 s");
    EXPECT_TRUE(pumpUntil([&] { return m.push->status(1)->connections >= 2; }, 3000));
    EXPECT_TRUE(idling(m, 1));
}

// "Push" off: no connection but the visits', and mail waits for the next pass, as it always did.
TEST_F(PushTest, PushOffKeepsThePassesAlone) {
    DovecotServer server({{"home", "pw", 0}});
    writeConfig(server, {"home"}, false);
    TrayModule m;
    load(m);
    EXPECT_FALSE(m.lPush);
    EXPECT_EQ(m.push->size(), 0u);
    server.addMessages("home", 1);
    pumpFor(2000);
    EXPECT_EQ(server.logins(), 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(visits, 0);
    m.startCheckIfIdle();
    waitForPass(m);
    EXPECT_EQ(reports, std::vector<std::string>{"home: 1"});
    EXPECT_EQ(server.logins(), 1);
    EXPECT_EQ(m.push->size(), 0u);
}

// A stand-in for logind on a bus of the test's own: before the suspend the push connection
// closes; after the resume one pass runs within 5 s and the connection opens again.
TEST_F(PushTest, ResumeFromSuspendRunsOnePassWithinFiveSeconds) {
    SessionBus bus;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    const std::string ready = dir.file("logind-ready");
    Child logind(
        {"/usr/bin/python3",
         (std::filesystem::path(DovecotServer::scriptPath()).parent_path() / "fake_logind.py")
             .string(),
         ready},
        {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(ready); }, 10s));

    DovecotServer server({{"home", "pw", 0}});
    writeConfig(server, {"home"}, true);
    TrayModule m;
    load(m);
    SystemEvents events;
    ASSERT_TRUE(events.listensForSleep());
    m.listenTo(&events);
    ASSERT_TRUE(idling(m, 1));
    ASSERT_EQ(visits, 0);

    ::kill(logind.pid(), SIGUSR1);  // PrepareForSleep(true)
    ASSERT_TRUE(pumpUntil([&] { return m.push->size() == 0; }, 3000)) << "closed before sleep";
    pumpFor(300);
    EXPECT_EQ(visits, 0);
    // Dropped into the folder once the server's process for that connection has gone: one that
    // ends while a file comes may write its index past it.
    ASSERT_TRUE(pumpUntil([&] { return imapProcesses(server).empty(); }, 3000));
    pumpFor(1000);
    server.addMessages("home", 1);  // arrived while asleep

    const qint64 resumed = clock.elapsed();
    ::kill(logind.pid(), SIGUSR2);  // PrepareForSleep(false)
    ASSERT_TRUE(pumpUntil([&] { return visits > 0; }, 5000));
    EXPECT_LT(visitTimes[0] - resumed, 5000);
    pumpUntil([&] { return clock.elapsed() - resumed >= 5000; }, 6000);
    waitForPass(m);
    EXPECT_EQ(visits, 1);
    EXPECT_EQ(reports, std::vector<std::string>{"home: 1"}) << m.notify->tooltip();
    EXPECT_TRUE(idling(m, 1));
}

// Without a network the timer's visits are skipped and the tooltip says so; when it comes back a
// pass runs at once. The change comes as the system's events tell it.
TEST_F(PushTest, NoNetworkSkipsPassesAndItsReturnRunsOne) {
    DovecotServer server({{"home", "pw", 1}});
    writeConfig(server, {"home"}, true);
    TrayModule m;
    load(m);
    SystemEvents events;
    m.listenTo(&events);
    ASSERT_TRUE(idling(m, 1));
    m.nInterval = 1;
    m.restartCheckTimer();

    emit events.onlineChanged(false);
    EXPECT_FALSE(m.isOnline());
    EXPECT_EQ(m.push->size(), 0u);
    EXPECT_EQ(m.notify->tooltip(), "Tallyhawk: offline");
    pumpFor(2500);  // two ticks
    EXPECT_EQ(visits, 0);
    EXPECT_EQ(m.notify->tooltip(), "Tallyhawk: offline");
    EXPECT_EQ(m.notify->iconName(), "ICON_1");

    m.nInterval = 30 * 60;
    m.restartCheckTimer();
    emit events.onlineChanged(true);
    const qint64 back = clock.elapsed();
    ASSERT_TRUE(pumpUntil([&] { return visits == 1; }, 1000));
    EXPECT_LT(visitTimes[0] - back, 500) << "a pass at once";
    waitForPass(m);
    EXPECT_EQ(reports, std::vector<std::string>{"home: 1"});
    EXPECT_TRUE(idling(m, 1));
}

}  // namespace
}  // namespace tallyhawk::test
