// The running program: start-up, tray icon actions, the tray menu and the way out.
#include "ui/main_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "check_fakes.h"
#include "common/version.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovecot_fixture.h"
#include "fake_pop3_server.h"
#include "loopback.h"
#include "mail/pop3.h"
#include "net/socket_api.h"
#include "pass_wait.h"
#include "temp_dir.h"
#include "ui/password_prompt.h"
#include "ui/start.h"
#include "ui/toolkit.h"
#include "ui/tray_icon.h"

namespace tallyhawk::test {
namespace {

const char* const kStartTip = "Tallyhawk: Left Click - Start/Stop, Right Click - Menu";

struct AccountRow {
    std::string name;
    bool check = true;
    std::string server = "127.0.0.1:1";
    std::string login = "user";
    std::string password = "pw";
};

// The lines of a file as (section, key) pairs in file order, and a lookup by both.
std::vector<std::pair<std::string, std::string>> keysOf(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> keys;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() > 1 && line.front() == '[') {
            section = line.substr(1, line.find(']') - 1);
        } else if (auto eq = line.find('='); eq != std::string::npos) {
            keys.emplace_back(section, line.substr(0, eq));
        }
    }
    return keys;
}

// The file with the values of the named keys blanked, to compare two versions.
std::string without(const std::string& text, const std::vector<std::string>& keys) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        for (const auto& k : keys) {
            if (line.rfind(k + "=", 0) == 0) {
                line = k + "=";
            }
        }
        out += line + "\n";
    }
    return out;
}

QAction* fixedItem(QMenu* menu, const QString& caption) {
    for (QAction* a : menu->actions()) {
        if (a->text() == caption) {
            return a;
        }
    }
    return nullptr;
}

// Runs f once the next modal window is up (polling, since it is opened after this call).
void whenModal(std::function<void(QWidget*)> f) {
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, f] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            poll->stop();
            poll->deleteLater();
            f(w);
        }
    });
    poll->start();
}

class TrayTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string exe() const { return dir.file("tallyhawk"); }
    std::string ini() const { return dir.file("tallyhawk.ini"); }

    // Writes a file with these accounts next to the executable path.
    void writeAccounts(const std::vector<AccountRow>& accountRows) {
        ConfigModule c;
        locateConfig(c, exe(), dir.file("home"));
        c.CINIFILE = ini();
        std::vector<std::string> names, servers, logins, passwords;
        std::vector<bool> checks;
        for (const AccountRow& s : accountRows) {
            names.push_back(s.name);
            servers.push_back(s.server);
            logins.push_back(s.login);
            passwords.push_back(s.password);
            checks.push_back(s.check);
        }
        ASSERT_TRUE(SAVECONFIG(c, names, servers, logins, passwords, checks, "", 3, false));
    }

    // A module on that file, with its menu built (as start-up leaves it, without the splash).
    void load(TrayModule& m) {
        locateConfig(m, exe(), dir.file("home"));
        ASSERT_EQ(m.CINIFILE, ini());
        m.RIGHTMENU();
    }
};

// ---- Menu

class MenuStructure : public TrayTest, public ::testing::WithParamInterface<int> {};

TEST_P(MenuStructure, AccountsThenFixedRowsWithSeparators) {
    const int n = GetParam();
    std::vector<AccountRow> accountRows;
    const std::vector<std::string> names = {"Home", "W&ork", "Mail && News"};
    for (int i = 1; i <= n; ++i) {
        AccountRow s;
        s.name = i <= 3 ? names[i - 1] : "Account " + std::to_string(i);
        s.check = i % 3 != 2;
        accountRows.push_back(s);
    }
    writeAccounts(accountRows);
    if (n > 0) {
        WRITEINI("1/16", "MailBox", "7", ini());
    }
    TrayModule m;
    load(m);
    ASSERT_EQ(static_cast<int>(m.aAccounts.size()), n);
    if (n > 0) {
        EXPECT_EQ(GETINI("1/16", "MailBox", "", ini()), "0");
    }

    const QList<QAction*> rows = m.trayMenu()->actions();
    ASSERT_EQ(rows.size(), n + 7);
    for (int i = 1; i <= n; ++i) {
        const QAction* a = rows[i - 1];
        SCOPED_TRACE(i);
        // An account that takes no part says so where a menu shows a shortcut.
        EXPECT_EQ(a->text(), toQt(accountRows[i - 1].name) +
                                 (accountRows[i - 1].check ? "" : "\toff"));
        EXPECT_EQ(a->objectName(), QStringLiteral("Item_%1").arg(i));
        EXPECT_TRUE(a->isCheckable());
        EXPECT_EQ(a->isChecked(), accountRows[i - 1].check);
    }
    const QStringList fixed = {"", "&Settings...", "", "Start &Check", "&About...", "", "E&xit"};
    for (int k = 0; k < 7; ++k) {
        const QAction* a = rows[n + k];
        SCOPED_TRACE(k);
        EXPECT_EQ(a->isSeparator(), fixed[k].isEmpty());
        EXPECT_EQ(a->text(), fixed[k]);
        EXPECT_TRUE(a->objectName().isEmpty());
        EXPECT_FALSE(a->isChecked());
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, MenuStructure, ::testing::Values(0, 3, 16));

// Four accounts through a pass: new mail, none, a refused login, a dead server, and one that takes
// no part. Each item keeps its caption and shows its state where a menu shows a shortcut, from
// "checking…" to the visit's result, also while the menu is open.
TEST_F(TrayTest, MenuItemsShowEachAccountsStateThroughAPass) {
    SOCKETINIT();
    DovecotServer server({{"home", "pw", 3}, {"quiet", "pw", 0}, {"broken", "pw", 0}});
    const std::string dead = loopbackHostPort(freeLoopbackPort());
    writeAccounts({{"&Home", true, server.hostPort(), "home", "pw"},
                   {"Quiet", true, server.hostPort(), "quiet", "pw"},
                   {"Broken", true, server.hostPort(), "broken", "wrong"},
                   {"Dead", true, dead, "u", "pw"},
                   {"Idle", false}});
    TrayModule m;
    load(m);
    QMenu* menu = m.trayMenu();
    std::map<int, QStringList> texts;  // each item's captions in turn
    for (int i = 1; i <= 5; ++i) {
        QAction* item = menu->findChild<QAction*>(QStringLiteral("Item_%1").arg(i));
        ASSERT_TRUE(item);
        texts[i] << item->text();
        QObject::connect(item, &QAction::changed, [&texts, item, i] {
            if (texts[i].last() != item->text()) {
                texts[i] << item->text();
            }
        });
    }
    menu->popup(QPoint(10, 10));
    const QString e = QStringLiteral("\u2026");
    const std::map<int, QStringList> shown = {
        {1, {"&Home", "&Home\tchecking" + e, "&Home\t3 new"}},
        {2, {"Quiet", "Quiet\tchecking" + e, "Quiet\tno new mail"}},
        {3, {"Broken", "Broken\tchecking" + e, "Broken\tlogin refused"}},
        {4, {"Dead", "Dead\tchecking" + e, "Dead\tno answer"}},
        {5, {"Idle\toff"}},
    };
    QTimer::singleShot(1000, [&] { EXPECT_EQ(texts, shown) << "before the blink"; });
    runPass(m);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(texts, shown);
    EXPECT_EQ(m.notify->tooltip(),
              "&Home: 3\nBroken: bad login (login refused: [AUTH] Authentication failed.)\nDead: "
              "bad connect to " +
                  dead + " (connection refused)");
    EXPECT_EQ(m.notify->iconName(), "ICON_5");

    // Off says so; on again, the last result comes back.
    m.ACTTOGGLE(menu->findChild<QAction*>("Item_1"));
    EXPECT_EQ(texts[1].last(), "&Home\toff");
    m.ACTTOGGLE(menu->findChild<QAction*>("Item_1"));
    EXPECT_EQ(texts[1].last(), "&Home\t3 new");
    m.ACTTOGGLE(menu->findChild<QAction*>("Item_5"));
    EXPECT_EQ(texts[5].last(), "Idle");
    menu->hide();
}

TEST_F(TrayTest, TenthItemTogglesAccountTenAtOnceAndTwiceRestores) {
    std::vector<AccountRow> accountRows;
    for (int i = 1; i <= 16; ++i) {
        accountRows.push_back({"Account " + std::to_string(i)});
    }
    writeAccounts(accountRows);
    TrayModule m;
    load(m);
    const std::string before = readFile(ini());
    const AccountList memory = m.aAccounts;
    QMenu* menu = m.trayMenu();
    QAction* tenth = menu->findChild<QAction*>("Item_10");
    ASSERT_TRUE(tenth);

    tenth->trigger();
    EXPECT_FALSE(m.aAccounts[9].check);
    EXPECT_TRUE(m.aAccounts[0].check);
    EXPECT_EQ(GETINI("10/16", "Check", "", ini()), "OFF");
    EXPECT_EQ(GETINI("1/16", "Check", "", ini()), "ON");
    EXPECT_FALSE(tenth->isChecked());
    EXPECT_EQ(m.trayMenu(), menu) << "a toggle does not rebuild the menu";

    tenth->trigger();
    EXPECT_TRUE(tenth->isChecked());
    EXPECT_EQ(readFile(ini()), before);
    EXPECT_EQ(m.aAccounts, memory);
}

TEST_F(TrayTest, SavingRestartsTheTimerAndRebuildsTheMenu) {
    writeAccounts({{"One"}, {"Two"}, {"Three"}});
    TrayModule m;
    load(m);
    m.restartCheckTimer();
    QMenu* old = m.trayMenu();

    ASSERT_TRUE(
        SAVECONFIG(m, {"A", "B"}, {"s", "s"}, {"l", "l"}, {"", ""}, {true, false}, "", 5, false));
    EXPECT_TRUE(m.Timer_1->isActive());
    EXPECT_EQ(m.Timer_1->interval(), 300'000);
    QMenu* menu = m.trayMenu();
    ASSERT_NE(menu, old);
    EXPECT_EQ(menu->actions().size(), 2 + 7);
    EXPECT_EQ(menu->findChild<QAction*>("Item_1")->text(), "A");
    EXPECT_FALSE(menu->findChild<QAction*>("Item_2")->isChecked());
    // The old menu goes once control is back in an event loop.
    QPointer<QMenu> gone = old;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

TEST(TimerPeriod, SecondsTimesThousandNeverBelowOneSecond) {
    const struct {
        double seconds;
        int ms;
    } cases[] = {{180, 180'000},
                 {300, 300'000},
                 {5, 5'000},
                 {2.5, 2'500},
                 {1, 1'000},
                 {0.2, 1'000},
                 {0, 1'000},
                 {-5, 1'000},
                 {std::numeric_limits<double>::quiet_NaN(), 1'000},
                 {1e12, std::numeric_limits<int>::max()}};
    TrayModule m;
    for (const auto& c : cases) {
        m.nInterval = c.seconds;
        m.restartCheckTimer();
        EXPECT_EQ(m.Timer_1->interval(), c.ms) << c.seconds;
        EXPECT_TRUE(m.Timer_1->isActive());
    }
    EXPECT_EQ(m.Timer_1->objectName(), "Timer_1");
    EXPECT_EQ(m.Timer_1->parent(), m.Form_1);
}

TEST(MainWindow, HiddenZeroSizedAndNamed) {
    TrayModule m;
    EXPECT_EQ(m.Form_1->objectName(), "Form_1");
    EXPECT_EQ(m.Form_1->windowTitle(), "Tallyhawk");
    EXPECT_EQ(m.Form_1->geometry(), QRect(0, 0, 0, 0));
    EXPECT_FALSE(m.Form_1->isVisible());
}

TEST_F(TrayTest, RightClickOpensTheMenuAtTheCursor) {
    writeAccounts({{"One"}});
    TrayModule m;
    load(m);
    QCursor::setPos(120, 90);
    emit m.notify->rightPressed();
    QMenu* menu = m.trayMenu();
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), QCursor::pos());
    menu->hide();
}

TEST_F(TrayTest, AboutBoxHasNoAppNameOurLinesTheConfigurationFileAndTheIcon) {
    writeAccounts({{"One"}});
    TrayModule m;
    load(m);
    m.CINIFILE += "<b>";  // shown as it is, never read as markup
    QString title, text;
    bool icon = false;
    Qt::TextFormat format = Qt::AutoText;
    whenModal([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_TRUE(box);
        title = box->windowTitle();
        text = box->text();
        format = box->textFormat();
        icon = !box->iconPixmap().isNull();
        box->accept();
    });
    fixedItem(m.trayMenu(), "&About...")->trigger();
    EXPECT_EQ(title, "About");
    const QStringList lines = text.split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "Tallyhawk version " TALLYHAWK_VERSION);
    EXPECT_FALSE(lines[1].isEmpty());
    EXPECT_EQ(lines[2].toStdString(), "Configuration file: " + m.CINIFILE);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_TRUE(icon);
}

TEST_F(TrayTest, SecondSettingsChoiceKeepsOneDialog) {
    writeAccounts({{"One"}});
    TrayModule m;
    load(m);
    QAction* settings = fixedItem(m.trayMenu(), "&Settings...");
    int dialogs = -1;
    whenModal([&](QWidget* w) {
        settings->trigger();  // returns at once: the open one comes to the front
        dialogs = 0;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            dialogs += top->isVisible() && top->objectName() == "Form_2";
        }
        w->close();
    });
    settings->trigger();
    EXPECT_EQ(dialogs, 1);
}

// ---- Passes started from the tray

class TrayPassTest : public TrayTest {
  protected:
    // One account on a real server, with no stored password so that the pass asks for it.
    DovecotServer server{{{"alice", "pw", 0}}};
    ScriptedPrompt prompt{{"pw"}};

    void SetUp() override {
        SOCKETINIT();
        writeAccounts({{"Alice", true, server.hostPort(), "alice", ""}});
    }
};

TEST_F(TrayPassTest, LeftClickWhenIdleRunsAPass) {
    TrayModule m;
    m.prompt = &prompt;
    load(m);
    emit m.notify->leftPressed();
    waitForPass(m);
    EXPECT_EQ(prompt.calls.size(), 1u);
    EXPECT_EQ(m.notify->tooltip(), "Tallyhawk: No new mail");
    EXPECT_FALSE(m.lChecking);
}

TEST_F(TrayPassTest, DuringThePromptNoSecondPassStarts) {
    const struct {
        const char* what;
        std::function<void(TrayModule&)> act;
        const char* tooltip;  // what the outer pass shows in the end; nullptr: not looked at
    } cases[] = {
        {"left click closes the session",
         [](TrayModule& m) {
             ASSERT_EQ(m.oPop3->progress().stage, AccountVisit::Stage::WantsPassword);
             emit m.notify->leftPressed();
             EXPECT_FALSE(m.oPop3->Close()) << "the click closed it already";
         },
         nullptr},  // what a closed session reports is the session's business
        {"Start Check does nothing",
         [](TrayModule& m) { fixedItem(m.trayMenu(), "Start &Check")->trigger(); },
         "Tallyhawk: No new mail"},
        {"a timer tick is dropped",
         [](TrayModule& m) {
             int ticks = 0;
             auto c = QObject::connect(m.Timer_1, &QTimer::timeout, [&] { ++ticks; });
             m.nInterval = 1;
             m.restartCheckTimer();
             SYSWAIT(1.3);
             m.Timer_1->stop();
             QObject::disconnect(c);
             EXPECT_GE(ticks, 1);
         },
         "Tallyhawk: No new mail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrayModule m;
        ScriptedPrompt p({"pw"});
        m.prompt = &p;
        load(m);
        p.whileOpen = [&] {
            EXPECT_TRUE(m.lChecking);
            c.act(m);
        };
        emit m.notify->leftPressed();
        waitForPass(m);
        EXPECT_EQ(p.calls.size(), 1u);
        EXPECT_EQ(p.maxDepth, 1);
        if (c.tooltip) {
            EXPECT_EQ(m.notify->tooltip(), c.tooltip);
        }
        EXPECT_FALSE(m.lChecking);
    }
}

TEST_F(TrayPassTest, LeftClickDuringThePromptClosesAnImapSessionToo) {
    writeAccounts({{"Alice", true, server.imapServer(), "alice", ""}});
    TrayModule m;
    ScriptedPrompt p({"pw"});
    m.prompt = &p;
    load(m);
    p.whileOpen = [&] {
        ASSERT_NE(m.oPop3, nullptr);
        ASSERT_EQ(m.oPop3->progress().stage, AccountVisit::Stage::WantsPassword);
        emit m.notify->leftPressed();
        EXPECT_FALSE(m.oPop3->Close()) << "the click closed it already";
    };
    emit m.notify->leftPressed();
    waitForPass(m);
    EXPECT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(m.notify->tooltip(), "Tallyhawk: Alice: check cancelled");
    EXPECT_FALSE(m.lChecking);
}

TEST_F(TrayPassTest, TimerTickWhenIdleRunsAPass) {
    TrayModule m;
    m.prompt = &prompt;
    load(m);
    m.nInterval = 1;
    m.restartCheckTimer();
    for (int i = 0; i < 30 && prompt.calls.empty(); ++i) {
        SYSWAIT(0.1);
    }
    m.Timer_1->stop();
    waitForPass(m);
    EXPECT_EQ(prompt.calls.size(), 1u);
    EXPECT_EQ(m.notify->tooltip(), "Tallyhawk: No new mail");
}

TEST_F(TrayPassTest, TicksDuringTheNewMailBlinkStartPassesAtOnce) {
    server.addMessages("alice", 2);
    TrayModule m;
    m.prompt = &prompt;
    load(m);
    m.nInterval = 1;
    m.restartCheckTimer();
    // The first pass finds new mail and blinks for five seconds; the ticks during the blink
    // each start a pass of their own, with the password typed in the first.
    for (int i = 0; i < 40 && server.logins() < 3; ++i) {
        SYSWAIT(0.1);
    }
    m.Timer_1->stop();
    waitForPass(m);
    EXPECT_GE(server.logins(), 3);
    EXPECT_EQ(prompt.calls.size(), 1u);
    EXPECT_EQ(GETINI("1/16", "MailBox", "", ini()), "2");
}

TEST_F(TrayPassTest, AClickOnTheIconIsWhatMarksTheNewsSeen) {
    server.addMessages("alice", 2);
    TrayModule m;
    m.prompt = &prompt;
    load(m);
    fixedItem(m.trayMenu(), "Start &Check")->trigger();
    waitForPass(m);
    EXPECT_EQ(m.notify->tooltip(), "Alice: 2");
    fixedItem(m.trayMenu(), "Start &Check")->trigger();  // nothing newer, not seen: it stays
    waitForPass(m);
    EXPECT_EQ(m.notify->tooltip(), "Alice: 2");
    EXPECT_EQ(m.notify->iconName(), "ICON_2");

    emit m.notify->rightPressed();
    m.trayMenu()->hide();
    EXPECT_EQ(m.notify->tooltip(), "Tallyhawk: No new mail");
    EXPECT_EQ(m.notify->iconName(), "ICON_1");

    // A left click sees the news too, and its pass reports only what is newer.
    server.addMessages("alice", 1);
    fixedItem(m.trayMenu(), "Start &Check")->trigger();
    waitForPass(m);
    EXPECT_EQ(m.notify->tooltip(), "Alice: 1");
    server.addMessages("alice", 1);
    emit m.notify->leftPressed();
    waitForPass(m);
    EXPECT_EQ(m.notify->tooltip(), "Alice: 1");
    EXPECT_EQ(prompt.calls.size(), 1u);  // the password typed in the first pass served them all

    // A click on the notification popup sees the news as well, and starts no pass.
    const int passes = server.logins();
    m.notificationClicked();
    EXPECT_EQ(m.notify->tooltip(), "Tallyhawk: No new mail");
    EXPECT_EQ(m.notify->iconName(), "ICON_1");
    EXPECT_EQ(server.logins(), passes);
}

// ---- While a pass waits for a server

class WaitingPassTest : public TrayPassTest {
  protected:
    void SetUp() override {
        TrayPassTest::SetUp();
        server.addMessages("alice", 2);
        SocketBounds bounds;
        bounds.receiveMs = kSilenceMs;
        setSocketBoundsForTesting(bounds);
    }
    void TearDown() override { setSocketBoundsForTesting({}); }

    static constexpr int kSilenceMs = 1500;
    // Accepts the connection and never says a word, for longer than the visit waits.
    FakePop3Server silent{{FakePop3Server::silent(20'000)}};
};

// The tray goes on answering: timer events come on time, the menu opens, and neither a tick nor
// "Start Check" starts a second pass. The good account's news and the silent one's failure come
// in one report.
TEST_F(WaitingPassTest, TheTrayAnswersThroughout) {
    writeAccounts({{"Silent", true, silent.hostPort(), "s", "pw"},
                   {"Alice", true, server.hostPort(), "alice", "pw"}});
    TrayModule m;
    load(m);
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longestGap = 0;
    QTimer beat;
    beat.setInterval(50);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    bool checking = false;
    bool menuOpened = false;
    QTimer::singleShot(300, [&] {
        checking = m.lChecking;
        emit m.notify->rightPressed();
        menuOpened = m.trayMenu()->isVisible();
        m.trayMenu()->hide();
        fixedItem(m.trayMenu(), "Start &Check")->trigger();
    });
    m.nInterval = 1;  // a tick comes during the pass
    m.restartCheckTimer();
    int ticks = 0;
    QObject::connect(m.Timer_1, &QTimer::timeout, [&] { ++ticks; });
    qint64 reported = -1;
    int ticksDuring = -1;
    QObject::connect(m.notify, &NotifyIcon::newMailReported, [&] {
        reported = clock.elapsed();
        ticksDuring = ticks;
        m.Timer_1->stop();  // ticks during the blink would start passes
        beat.stop();
    });
    clock.start();
    beat.start();
    emit m.notify->leftPressed();
    waitForPass(m);
    EXPECT_GE(reported, kSilenceMs);
    EXPECT_LT(longestGap, kSilenceMs / 2);
    EXPECT_TRUE(checking);
    EXPECT_TRUE(menuOpened);
    EXPECT_GE(ticksDuring, 1);
    EXPECT_EQ(server.logins(), 1) << "a second pass ran";
    EXPECT_EQ(m.notify->tooltip(), "Alice: 2\nSilent: bad connect to " + silent.hostPort() +
                                       " (no answer in 1500 ms)");
    EXPECT_EQ(m.notify->iconName(), "ICON_5");
    EXPECT_FALSE(m.lChecking);
}

// While the pass waits for the silent server, the tooltip names it and how long it has waited,
// not the account it has done.
TEST_F(WaitingPassTest, ProgressNamesTheAccountWaitedForAndForHowLong) {
    writeAccounts({{"Alice", true, server.hostPort(), "alice", "pw"},
                   {"Silent", true, silent.hostPort(), "s", "pw"}});
    TrayModule m;
    load(m);
    std::string early, later;
    QTimer::singleShot(400, [&] { early = m.notify->tooltip(); });
    QTimer::singleShot(1350, [&] { later = m.notify->tooltip(); });
    emit m.notify->leftPressed();
    waitForPass(m);
    EXPECT_EQ(early, "Tallyhawk: Checking Silent\u2026");
    EXPECT_EQ(later, "Tallyhawk: Checking Silent\u2026 1 s");
    EXPECT_EQ(m.notify->tooltip(), "Alice: 2\nSilent: bad connect to " + silent.hostPort() +
                                       " (no answer in 1500 ms)");
}

// A left click closes the visit being waited for: nothing more goes to that server, it is told
// as cancelled, and the pass goes on with the next account at once.
TEST_F(WaitingPassTest, LeftClickCancelsTheAccountInTurnAndThePassGoesOn) {
    writeAccounts({{"Silent", true, silent.hostPort(), "s", "pw"},
                   {"Alice", true, server.hostPort(), "alice", "pw"}});
    TrayModule m;
    load(m);
    // While the pass waits for the silent first account, Alice's ended visit is in the menu.
    QString items;
    QTimer::singleShot(200, [&] {
        for (const char* name : {"Item_1", "Item_2"}) {
            items += m.trayMenu()->findChild<QAction*>(name)->text() + "|";
        }
    });
    QTimer::singleShot(300, [&] { emit m.notify->leftPressed(); });
    QElapsedTimer clock;
    qint64 reported = -1;
    QObject::connect(m.notify, &NotifyIcon::newMailReported, [&] { reported = clock.elapsed(); });
    clock.start();
    emit m.notify->leftPressed();
    waitForPass(m);
    EXPECT_GE(reported, 300);
    EXPECT_LT(reported, kSilenceMs);
    EXPECT_EQ(items, "Silent\tchecking\u2026|Alice\t2 new|");
    EXPECT_EQ(m.trayMenu()->findChild<QAction*>("Item_1")->text(), "Silent\tcancelled");
    EXPECT_EQ(m.notify->tooltip(), "Alice: 2\nSilent: check cancelled");
    EXPECT_EQ(m.notify->iconName(), "ICON_2");
    EXPECT_EQ(silent.received(), "");
    EXPECT_EQ(server.logins(), 1);
    EXPECT_EQ(GETINI("1/16", "MailBox", "", ini()), "0");
    EXPECT_EQ(GETINI("2/16", "MailBox", "", ini()), "2");
}

// ---- Start-up

class StartUpTest : public TrayTest {
  protected:
    std::string home() const { return dir.file("home"); }
    std::string homeIni() const { return dir.file("home/tallyhawk.ini"); }

    // Runs start-up and tells whether the splash window was up during it.
    bool start(TrayModule& m) {
        bool splash = false;
        QTimer probe;
        probe.setInterval(100);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                splash = splash || (w->isVisible() && w->objectName() == "Form_Start");
            }
        });
        probe.start();
        startUp(m, exe(), home());
        probe.stop();
        for (QWidget* w : QApplication::topLevelWidgets()) {
            EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
        }
        return splash;
    }
};

TEST_F(StartUpTest, FirstStartCreatesTheFileAndShowsTheStartIcon) {
    TrayModule m;
    EXPECT_TRUE(start(m)) << "the splash is on by default";
    const std::string text = readFile(homeIni());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Information", "Program"}, {"Information", "Author"}, {"Information", "Contact"},
        {"Information", "Date"},    {"Information", "Time"},   {"Options", "Sound"},
        {"Options", "Interval"},    {"Options", "Splash"},     {"1/16", "Account"},
        {"1/16", "Server"},         {"1/16", "Login"},         {"1/16", "Password"},
        {"1/16", "Check"},          {"1/16", "MailBox"}};
    EXPECT_EQ(keysOf(text), expected);
    EXPECT_EQ(GETINI("1/16", "Account", "", homeIni()), "AccountName");
    EXPECT_EQ(GETINI("1/16", "MailBox", "", homeIni()), "0");

    EXPECT_EQ(m.notify->iconName(), "ICON_1");
    EXPECT_EQ(m.notify->tooltip(), kStartTip) << "no pass runs at start-up";
    EXPECT_EQ(m.aAccounts.size(), 1u);
    ASSERT_TRUE(m.trayMenu());
    EXPECT_EQ(m.trayMenu()->actions().size(), 1 + 7);
    EXPECT_TRUE(m.Timer_1->isActive());
    EXPECT_EQ(m.Timer_1->interval(), 180'000);
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

TEST_F(StartUpTest, LaterStartChangesOnlyTheStampAndTheCounts) {
    {
        TrayModule first;
        start(first);
    }
    WRITEINI("Options", "Splash", "OFF", homeIni());
    WRITEINI("1/16", "MailBox", "12", homeIni());
    const std::string before = readFile(homeIni());
    TrayModule m;
    EXPECT_FALSE(start(m));
    const std::string after = readFile(homeIni());
    EXPECT_EQ(GETINI("1/16", "MailBox", "", homeIni()), "0");
    EXPECT_EQ(without(after, {"Date", "Time", "MailBox"}),
              without(before, {"Date", "Time", "MailBox"}));
    EXPECT_EQ(keysOf(after), keysOf(before));
}

// One program per configuration file: a second start for the same file gives up before the tray
// icon shows or the file is stamped; a copy with a file of its own runs beside it.
TEST_F(StartUpTest, SecondStartForTheSameFileTouchesNothing) {
    std::filesystem::create_directories(home());
    writeFile(homeIni(), "[Options]\nSplash=OFF\n");
    std::optional<TrayModule> first(std::in_place);
    ASSERT_TRUE(startUp(*first, exe(), home()));
    const std::string before = readFile(homeIni());
    const auto stamped = std::filesystem::last_write_time(homeIni());
    {
        TrayModule second;
        EXPECT_FALSE(startUp(second, exe(), home()));
        EXPECT_EQ(readFile(homeIni()), before);
        EXPECT_EQ(std::filesystem::last_write_time(homeIni()), stamped) << "stamped";
        EXPECT_FALSE(second.notify->systemTrayIcon()->isVisible());
        EXPECT_TRUE(second.notify->iconName().empty());
        EXPECT_FALSE(second.Timer_1->isActive());
        EXPECT_EQ(second.trayMenu(), nullptr);
    }

    TempDir other;
    writeFile(other.file("tallyhawk.ini"), "[Options]\nSplash=OFF\n");
    TrayModule portable;
    EXPECT_TRUE(startUp(portable, other.file("tallyhawk"), home()));
    EXPECT_EQ(portable.CINIFILE, other.file("tallyhawk.ini"));

    first.reset();  // its lock goes with it
    TrayModule next;
    EXPECT_TRUE(startUp(next, exe(), home()));
    EXPECT_TRUE(next.Timer_1->isActive());
}

TEST_F(StartUpTest, SplashAndIntervalOptions) {
    const struct {
        const char* splash;    // nullptr: key missing
        const char* interval;  // nullptr: key missing
        bool shown;
        int period;
    } cases[] = {
        {"ON", "300", true, 300'000},   {"on", "5", false, 10'000},
        {"OFF", "abc", false, 180'000}, {nullptr, nullptr, true, 180'000},
        {"", "", true, 180'000},        {"yes", "0", false, 10'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.splash ? c.splash : "(none)") + " / " +
                     (c.interval ? c.interval : "(none)"));
        std::string text = "[Options]\r\nSound=\r\n";
        if (c.interval) {
            text += std::string("Interval=") + c.interval + "\r\n";
        }
        if (c.splash) {
            text += std::string("Splash=") + c.splash + "\r\n";
        }
        writeFile(ini(), text);
        TrayModule m;
        EXPECT_EQ(start(m), c.shown);
        EXPECT_EQ(m.lSplash, c.shown);
        EXPECT_EQ(m.Timer_1->interval(), c.period);
        EXPECT_EQ(m.notify->tooltip(), kStartTip);
    }
}

// With "CheckAtStart" on, a pass follows start-up once the message loop runs (the splash has
// gone by then) and follows a save once the dialog has closed; off, neither comes.
TEST_F(StartUpTest, CheckAtStartPassesAfterStartUpAndAfterASave) {
    SOCKETINIT();
    DovecotServer server({{"alice", "pw", 2}});
    std::filesystem::create_directories(home());
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        ConfigModule c;
        c.CINIFILE = homeIni();
        ASSERT_TRUE(SAVECONFIG(c, {Account{"Alice", server.hostPort(), "alice", "pw", true}}, "", 3,
                               true, false, on, on));
        const int before = server.logins();
        TrayModule m;
        EXPECT_TRUE(start(m));
        EXPECT_EQ(server.logins(), before) << "a pass while the splash was up";
        EXPECT_EQ(m.notify->tooltip(), kStartTip);
        QCoreApplication::processEvents();
        waitForPass(m);
        EXPECT_EQ(server.logins(), before + (on ? 1 : 0));
        EXPECT_EQ(m.notify->tooltip(), on ? "Alice: 2" : kStartTip);

        whenModal([](QWidget* w) { w->findChild<QPushButton*>("Button_5")->click(); });
        m.openSettings();
        EXPECT_EQ(server.logins(), before + (on ? 1 : 0)) << "a pass inside the dialog's loop";
        QCoreApplication::processEvents();
        waitForPass(m);
        EXPECT_EQ(server.logins(), before + (on ? 2 : 0));
    }
}

// What the code under test writes to standard error while it lives.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return readFile(file_);
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string file_;
    int saved_ = -1;
};

TEST_F(StartUpTest, UnreadableFileIsToldAndLeftAlone) {
    ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(homeIni().c_str(), 0700), 0);
    TrayModule m;
    StderrCapture err(dir.file("stderr.txt"));
    startUp(m, exe(), home());
    const std::string said = err.text();
    const std::string message = "cannot read the configuration file " + homeIni() +
                                ": Is a directory. Going on with the default settings; the file "
                                "is left as it is.";
    EXPECT_NE(said.find("Tallyhawk: " + message + "\n"), std::string::npos) << said;

    auto* box = qobject_cast<QMessageBox*>([] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->objectName() == "Attention") {
                return w;
            }
        }
        return static_cast<QWidget*>(nullptr);
    }());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Attention");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text().toStdString(), "C" + message.substr(1));
    box->accept();

    EXPECT_TRUE(std::filesystem::is_empty(homeIni()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home()), {}), 1);
    EXPECT_TRUE(m.aAccounts.empty());
    EXPECT_EQ(m.nInterval, 180);
    EXPECT_EQ(m.notify->iconName(), "ICON_1");
    EXPECT_TRUE(m.Timer_1->isActive());
}

// Another user may change where the file is (here: the configuration home lies in a directory
// all may write, and another user has put a link to a file of ours where the file goes): the
// program says so, runs on its defaults and writes nothing, there or where the link leads.
TEST_F(StartUpTest, PlaceOthersMayChangeIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving files to another user needs root";
    }
    const std::string pub = dir.file("pub");
    ASSERT_EQ(::mkdir(pub.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(pub.c_str(), 0777), 0);
    const std::string planted = pub + "/tallyhawk";
    ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    const std::string victim = dir.file("notes.txt");
    writeFile(victim, "my notes\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const std::string file = planted + "/tallyhawk.ini";
    ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
    ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0);

    TrayModule m;
    StderrCapture err(dir.file("stderr.txt"));
    startUp(m, exe(), planted);
    const std::string said = err.text();
    const std::string message = "efusing the configuration file " + file + ": " + pub +
                                " may be written by other users. Going on with the default "
                                "settings; nothing is written.";
    EXPECT_NE(said.find("Tallyhawk: r" + message + "\n"), std::string::npos) << said;
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == "Attention") {
            box = qobject_cast<QMessageBox*>(w);
        }
    }
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "R" + message);
    box->accept();

    EXPECT_EQ(readFile(victim), "my notes\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(planted), {}), 1);
    EXPECT_TRUE(m.aAccounts.empty());
    EXPECT_EQ(m.nInterval, 180);
    EXPECT_TRUE(m.Timer_1->isActive());
    EXPECT_FALSE(SAVECONFIG(m, {"A"}, {"s"}, {"l"}, {"p"}, {true}, "", 3, true));
    EXPECT_EQ(readFile(victim), "my notes\n");
}

// ---- The way out: the process ends at once with code 0, from wherever it is. Each case runs in
// a child process (this test program again, running only the child test below).

const char* const kChildDir = "TALLYHAWK_EXIT_CHILD_DIR";
const char* const kChildCase = "TALLYHAWK_EXIT_CHILD_CASE";

// Opens a modal window and waits in it, or starts a pass that waits for a server; Exit is chosen
// from the tray menu once the window is up, or the pass waits.
const struct ExitCase {
    const char* what;
    void (*open)(TrayModule&);
    bool modal = true;
} kExitCases[] = {
    {"password prompt of a pass", [](TrayModule& m) { emit m.notify->leftPressed(); }},
    {"About box", [](TrayModule& m) { fixedItem(m.trayMenu(), "&About...")->trigger(); }},
    {"settings dialog", [](TrayModule& m) { fixedItem(m.trayMenu(), "&Settings...")->trigger(); }},
    {"close request, no modal window", [](TrayModule& m) { m.Form_1->close(); }},
    // The file holds a silent server first, then one with new mail whose visit ends meanwhile.
    {"pass waiting for a silent server", [](TrayModule& m) { emit m.notify->leftPressed(); },
     false},
};
const int kSilentExitCase = 4;

// The child's side: exit codes other than 0 tell the parent what went wrong.
TEST(ExitChild, DISABLED_Run) {
    const QByteArray dirPath = qgetenv(kChildDir);
    ASSERT_FALSE(dirPath.isEmpty());
    SOCKETINIT();
    const ExitCase& c = kExitCases[qEnvironmentVariableIntValue(kChildCase)];
    TrayModule m;
    DialogPasswordPrompt prompt;
    m.prompt = &prompt;
    locateConfig(m, dirPath.toStdString() + "/tallyhawk", dirPath.toStdString() + "/home");
    m.RIGHTMENU();
    m.restartCheckTimer();
    m.notify->show();
    const std::string loaded = readFile(m.CINIFILE);
    auto exit = [&](int afterMs) {
        QTimer::singleShot(afterMs, [&] {
            if (readFile(m.CINIFILE) != loaded) {
                std::_Exit(3);  // something was written before the way out
            }
            fixedItem(m.trayMenu(), "E&xit")->trigger();
            std::_Exit(4);  // Exit returned
        });
    };
    if (c.modal) {
        whenModal([&](QWidget*) { exit(50); });
    } else {
        QTimer::singleShot(0, [&] {
            if (!m.lChecking) {
                std::_Exit(5);  // the pass is not waiting
            }
            exit(500);
        });
    }
    c.open(m);
    QApplication::exec();  // a pass goes on from the event loop, as in the program
    std::_Exit(2);  // the window closed without the process ending
}

TEST_F(TrayPassTest, ExitEndsTheProcessAtOnceWithCodeZero) {
    FakePop3Server silent({FakePop3Server::silent(20'000)});
    for (int i = 0; i < static_cast<int>(std::size(kExitCases)); ++i) {
        SCOPED_TRACE(kExitCases[i].what);
        if (i == kSilentExitCase) {
            server.addMessages("alice", 2);
            writeAccounts({{"Silent", true, silent.hostPort(), "s", "pw"},
                           {"Alice", true, server.hostPort(), "alice", "pw"}});
        }
        const std::string before = readFile(ini());
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildDir, QString::fromStdString(dir.path().string()));
        env.insert(kChildCase, QString::number(i));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=ExitChild.DISABLED_Run", "--gtest_also_run_disabled_tests"});
        ASSERT_TRUE(child.waitForFinished(20'000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
        EXPECT_EQ(readFile(ini()), before);
    }
}

}  // namespace
}  // namespace tallyhawk::test
