// The settings dialog on real widgets (offscreen) and a real configuration file in a temp dir.
#include "ui/settings_dialog.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check/check.h"
#include "check_fakes.h"
#include "config/config.h"
#include "loopback.h"
#include "settings_driver.h"
#include "temp_dir.h"
#include "ui/toolkit.h"

namespace tallyhawk::test {
namespace {

// The module with its two seams recorded; the account reload itself is the real one.
struct TestModule : MainModule {
    std::vector<double> timerRestarts;  // nInterval at each restart
    int menuRebuilds = 0;
    void restartCheckTimer() override { timerRestarts.push_back(nInterval); }
    void RIGHTMENU() override {
        ++menuRebuilds;
        ConfigModule::RIGHTMENU();
    }
};

Account seededAccount(int n) {
    const std::string s = std::to_string(n);
    return Account{"A" + s, "pop.a" + s + ".test", "user" + s, "pw" + s, n != 2};
}

std::vector<std::string> sectionsOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            out.push_back(line.substr(1, line.size() - 2));
        }
        pos = end + 1;
    }
    return out;
}

class SettingsDialogTest : public ::testing::Test {
  public:
    void SetUp() override {
        m.CINIFILE = dir.file("tallyhawk.ini");
        m.wave = &player;
        // The autostart entry goes here, never into the user's own folder.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir.file("xdg")));
    }
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }

    // A configuration file with n accounts ("A1".., account 2 unchecked) and the given options.
    void seed(int n, double interval = 180, const std::string& sound = "/snd/old.wav",
              bool splash = false) {
        std::vector<std::string> names, servers, logins, passwords;
        std::vector<bool> checks;
        for (int i = 1; i <= n; ++i) {
            const Account a = seededAccount(i);
            names.push_back(a.name);
            servers.push_back(a.server);
            logins.push_back(a.login);
            passwords.push_back(a.password);
            checks.push_back(a.check);
        }
        ASSERT_TRUE(SAVECONFIG(m, names, servers, logins, passwords, checks, sound, 3, splash));
        m.nInterval = interval;
        WRITEINI("Options", "Interval", numberText(static_cast<long long>(interval)), m.CINIFILE);
        if (n > 0) {
            WRITEINI("1/16", "MailBox", "7", m.CINIFILE);  // as a pass would have left it
        }
        m.timerRestarts.clear();
        m.menuRebuilds = 0;
    }

    Driver run(const std::function<void(Driver&)>& script) { return runSettings(m, script); }

    std::string ini(const std::string& section, const std::string& key) {
        return GETINI(section, key, "<missing>", m.CINIFILE);
    }

    // The file holds exactly these account sections, each with "MailBox" "0".
    void expectSavedAccounts(const std::vector<Account>& accounts) {
        std::vector<std::string> expected = {"Information", "Options"};
        for (std::size_t i = 1; i <= accounts.size(); ++i) {
            expected.push_back(accountSection(static_cast<int>(i)));
        }
        EXPECT_EQ(sectionsOf(readFile(m.CINIFILE)), expected);
        for (std::size_t i = 1; i <= accounts.size(); ++i) {
            EXPECT_EQ(ini(accountSection(static_cast<int>(i)), "MailBox"), "0") << i;
        }
        EXPECT_EQ(m.aAccounts, accounts);
        EXPECT_EQ(m.menuRebuilds, 1);
        EXPECT_EQ(m.timerRestarts, std::vector<double>{m.nInterval});
    }

    TempDir dir;
    TestModule m;
    RecordingWave player;
};

std::vector<Account> seeded(std::initializer_list<int> ns) {
    std::vector<Account> out;
    for (int n : ns) {
        out.push_back(seededAccount(n));
    }
    return out;
}

std::vector<Account> seededThen(std::initializer_list<int> ns, std::vector<Account> more) {
    std::vector<Account> out = seeded(ns);
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// ---- One row a use of the dialog: the accounts seeded, what the user does, what is saved (if
// anything) and what else must follow.

struct Case {
    std::string name;
    int accounts;
    std::function<void(Driver&)> script;
    // The accounts a save leaves in the file and the list; nothing: the row must save nothing.
    std::optional<std::vector<Account>> saved;
    std::function<void(SettingsDialogTest&, TestModule&, Driver&)> check = {};
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class SettingsCaseTest : public SettingsDialogTest, public ::testing::WithParamInterface<Case> {};

// A press of `button` with `accounts` accounts says `message` and leaves the list as it was.
Case refused(std::string name, int accounts, const char* button, const char* message) {
    return {std::move(name), accounts,
            [button](Driver& d) {
                d.notes["message"] = d.click(button);
                d.notes["count"] = QString::number(d.combo()->count());
                d.cancel();
            },
            std::nullopt,
            [accounts, message](SettingsDialogTest&, TestModule&, Driver& d) {
                EXPECT_EQ(d.notes["message"], message);
                EXPECT_EQ(d.notes["count"], QString::number(accounts));
            }};
}

std::vector<Case> cases() {
    return {
        {"SaveUnchangedKeepsEverythingTheIntervalInSecondsToo", 2,
         [](Driver& d) {
             d.notes["spinner"] = d.spinner()->text() + " " + d.w<QLabel>("Label_5")->text();
             d.save();
         },
         seeded({1, 2}),
         [](SettingsDialogTest& t, TestModule& m, Driver& d) {
             EXPECT_EQ(d.notes["spinner"], "200 seconds");  // not whole minutes: as it is
             EXPECT_EQ(m.nInterval, 200);
             EXPECT_EQ(t.ini("Options", "Interval"), "200");
             EXPECT_EQ(m.cSoundFile, "/snd/old.wav");
             EXPECT_EQ(t.ini("Options", "Sound"), "/snd/old.wav");
             EXPECT_FALSE(m.lSplash);
             EXPECT_EQ(t.ini("Options", "Splash"), "OFF");
             EXPECT_TRUE(m.lNotify);
             EXPECT_EQ(t.ini("Options", "Notify"), "ON");
             EXPECT_EQ(t.ini("2/16", "Check"), "OFF");
         }},
        {"AddWithoutEditingTheNameAddsNewAccount", 1,
         [](Driver& d) {
             EXPECT_EQ(d.click("PicButton_1"), QString());
             d.notes["combo"] = QString::number(d.combo()->currentIndex() + 1);
             d.notes["fields"] = d.text(1)->text() + d.text(2)->text() + d.text(3)->text();
             d.notes["name"] = d.text(4)->text();
             d.save();
         },
         seededThen({1}, {{"New Account", "", "", "", true}}),
         [](SettingsDialogTest&, TestModule&, Driver& d) {
             EXPECT_EQ(d.notes["combo"], "2");
             EXPECT_EQ(d.notes["fields"], "");
             EXPECT_EQ(d.notes["name"], "New Account");
         }},
        {"AddAfterSelectingAddsADuplicateName", 3,
         [](Driver& d) {
             d.select(2);
             d.notes["name"] = d.text(4)->text();
             d.notes["server"] = d.text(1)->text();
             EXPECT_EQ(d.click("PicButton_1"), QString());
             d.save();
         },
         seededThen({1, 2, 3}, {{"A2", "", "", "", true}}),
         [](SettingsDialogTest&, TestModule&, Driver& d) {
             EXPECT_EQ(d.notes["name"], "A2");
             EXPECT_EQ(d.notes["server"], "pop.a2.test");
         }},
        {"BlankNameIsRefusedAndSurroundingBlanksAreKept", 2,
         [](Driver& d) {
             d.type(4, "   ");
             d.notes["message"] = d.click("PicButton_1");
             d.notes["count"] = QString::number(d.combo()->count());
             d.type(4, " B ");
             EXPECT_EQ(d.click("PicButton_1"), QString());
             d.notes["item"] = d.combo()->itemText(2);
             d.cancel();
         },
         std::nullopt,
         [](SettingsDialogTest&, TestModule&, Driver& d) {
             EXPECT_EQ(d.notes["message"], "Name is empty!");
             EXPECT_EQ(d.notes["count"], "2");
             EXPECT_EQ(d.notes["item"], " B ");
         }},
        refused("SeventeenthAccountIsRefused", 16, "PicButton_1",
                "Can not add more than 16 accounts!"),
        {"DeletingTheThirdOfFiveSelectsTheSecond", 5,
         [](Driver& d) {
             d.select(3);
             EXPECT_EQ(d.click("PicButton_2"), QString());
             d.notes["combo"] = QString::number(d.combo()->currentIndex() + 1);
             d.notes["shown"] = d.text(4)->text() + "|" + d.text(1)->text() + "|" +
                                d.text(2)->text() + "|" + d.text(3)->text();
             d.notes["focus"] = d.focusName();
             d.save();
         },
         seeded({1, 2, 4, 5}),  // no fifth section left behind
         [](SettingsDialogTest&, TestModule&, Driver& d) {
             EXPECT_EQ(d.notes["combo"], "2");
             EXPECT_EQ(d.notes["shown"], "A2|pop.a2.test|user2|pw2");
             EXPECT_EQ(d.notes["focus"], "Combo_1");
         }},
        {"DeletingTheFirstSelectsTheNewFirst", 3,
         [](Driver& d) {
             EXPECT_EQ(d.click("PicButton_2"), QString());
             d.notes["combo"] = QString::number(d.combo()->currentIndex() + 1);
             d.notes["name"] = d.text(4)->text();
             d.save();
         },
         seeded({2, 3}),  // three saved as two: no third
         [](SettingsDialogTest&, TestModule&, Driver& d) {
             EXPECT_EQ(d.notes["combo"], "1");
             EXPECT_EQ(d.notes["name"], "A2");
         }},
        refused("TheOnlyAccountCannotBeDeleted", 1, "PicButton_2",
                "Can not delete ALL existing accounts!"),
        {"EditsSurviveSwitchingAccounts", 2,
         [](Driver& d) {
             d.type(1, "mail.new.test");
             d.select(2);
             d.notes["other"] = d.text(1)->text();
             d.type(2, "login2");
             d.type(3, "secret");
             d.select(1);
             d.notes["back"] = d.text(1)->text();
             d.save();
         },
         std::vector<Account>{{"A1", "mail.new.test", "user1", "pw1", true},
                              {"A2", "pop.a2.test", "login2", "secret", false}},
         [](SettingsDialogTest&, TestModule&, Driver& d) {
             EXPECT_EQ(d.notes["other"], "pop.a2.test");
             EXPECT_EQ(d.notes["back"], "mail.new.test");
         }},
        {"RenamingInTheListKeepsTheAccount", 3,
         [](Driver& d) {
             d.select(2);
             QLineEdit* name = d.combo()->lineEdit();
             name->selectAll();
             QTest::keyClicks(d.combo(), "Home");
             name->setCursorPosition(2);
             QTest::keyClicks(d.combo(), "-");  // typing goes on where the cursor is
             d.notes["cursor"] = QString::number(name->cursorPosition());
             QTest::keyClick(d.combo(), Qt::Key_Return);
             d.notes["items"] = d.combo()->itemText(0) + "|" + d.combo()->itemText(1) + "|" +
                                d.combo()->itemText(2);
             d.notes["fields"] =
                 d.text(1)->text() + "|" + d.text(2)->text() + "|" + d.text(3)->text();
             // A name wiped out is the old name again once the edit ends.
             d.select(3);
             name->selectAll();
             QTest::keyClick(d.combo(), Qt::Key_Delete);
             QTest::keyClick(d.combo(), Qt::Key_Return);
             d.notes["blank"] = d.combo()->currentText();
             d.save();
         },
         std::vector<Account>{
             seededAccount(1), {"Ho-me", "pop.a2.test", "user2", "pw2", false}, seededAccount(3)},
         [](SettingsDialogTest&, TestModule&, Driver& d) {
             EXPECT_EQ(d.notes["cursor"], "3");
             EXPECT_EQ(d.notes["items"], "A1|Ho-me|A3");
             EXPECT_EQ(d.notes["fields"], "pop.a2.test|user2|pw2");
             EXPECT_EQ(d.notes["blank"], "A3");
         }},
        {"TypingIntoTheNameBoxDoesNotRename", 2,
         [](Driver& d) {
             d.select(2);
             d.type(4, "Renamed");
             d.save();
         },
         seeded({1, 2})},
        {"TypedWavePathPlaysButIsNotSaved", 1,
         [](Driver& d) {
             d.type(5, "/tmp/typed.wav");
             d.click("Button_4");
             d.type(5, "   ");
             d.click("Button_4");  // blank: nothing
             d.type(5, "/tmp/typed.wav");
             d.save();
         },
         seeded({1}),
         [](SettingsDialogTest& t, TestModule& m, Driver&) {
             EXPECT_EQ(static_cast<RecordingWave*>(m.wave)->played,
                       std::vector<std::string>{"/tmp/typed.wav"});
             EXPECT_EQ(m.cSoundFile, "/snd/old.wav");
             EXPECT_EQ(t.ini("Options", "Sound"), "/snd/old.wav");
         }},
        {"CancellingTheFileDialogEmptiesTheSoundFile", 1,
         [](Driver& d) {
             d.chooseFile(QString());
             d.notes["shown"] = d.text(5)->text();
             d.notes["focus"] = d.focusName();
             d.save();
         },
         seeded({1}),
         [](SettingsDialogTest& t, TestModule& m, Driver& d) {
             EXPECT_EQ(d.notes["fileTitle"], "Select a File");
             EXPECT_EQ(d.notes["fileFilter"], "Audio files (*.wav)");
             EXPECT_EQ(d.notes["shown"], "");
             EXPECT_EQ(d.notes["focus"], "Text_5");
             EXPECT_EQ(m.cSoundFile, "");
             EXPECT_EQ(t.ini("Options", "Sound"), "<missing>");  // stored empty
         }},
        {"NotificationBoxSavesNotifyAfterTheOtherOptions", 1,
         [](Driver& d) {
             d.notes["ticked"] = d.w<QCheckBox>("Check_2")->isChecked() ? "yes" : "no";
             QTest::mouseClick(d.w<QCheckBox>("Check_2"), Qt::LeftButton);
             d.save();
         },
         seeded({1}),
         [](SettingsDialogTest&, TestModule& m, Driver& d) {
             EXPECT_EQ(d.notes["ticked"], "yes");
             EXPECT_FALSE(m.lNotify);
             const std::string text = readFile(m.CINIFILE);
             EXPECT_NE(
                 text.find(
                     "[Options]\nSound=/snd/old.wav\nInterval=200\nSplash=OFF\n"
                     "Notify=OFF\nRemember=ON\nCheckAtStart=ON\nKeyring=ON\nPush=ON\n[1/16]\n"),
                 std::string::npos)
                 << text;
         }},
        {"RememberAndStartUpBoxesSaveTheirOptionsAfterNotify", 1,
         [](Driver& d) {
             d.notes["ticked"] = QString::number(d.w<QCheckBox>("Check_4")->isChecked()) +
                                 QString::number(d.w<QCheckBox>("Check_5")->isChecked());
             QTest::mouseClick(d.w<QCheckBox>("Check_4"), Qt::LeftButton);
             QTest::mouseClick(d.w<QCheckBox>("Check_5"), Qt::LeftButton);
             d.save();
         },
         seeded({1}),
         [](SettingsDialogTest&, TestModule& m, Driver& d) {
             EXPECT_EQ(d.notes["ticked"], "11");
             EXPECT_FALSE(m.lRemember);
             EXPECT_FALSE(m.lCheckAtStart);
             const std::string text = readFile(m.CINIFILE);
             EXPECT_NE(
                 text.find(
                     "Notify=ON\nRemember=OFF\nCheckAtStart=OFF\nKeyring=ON\nPush=ON\n[1/16]\n"),
                 std::string::npos)
                 << text;
         }},
        {"PushBoxSavesPushAfterTheKeyring", 1,
         [](Driver& d) {
             d.notes["ticked"] = d.w<QCheckBox>("Check_7")->isChecked() ? "yes" : "no";
             QTest::mouseClick(d.w<QCheckBox>("Check_7"), Qt::LeftButton);
             d.save();
         },
         seeded({1}),
         [](SettingsDialogTest&, TestModule& m, Driver& d) {
             EXPECT_EQ(d.notes["ticked"], "yes");
             EXPECT_FALSE(m.lPush);
             const std::string text = readFile(m.CINIFILE);
             EXPECT_NE(text.find("Keyring=ON\nPush=OFF\n[1/16]\n"), std::string::npos) << text;
         }},
        {"CancelAfterEditsLeavesFileAndMenuUnchanged", 3,
         [](Driver& d) {
             d.click("PicButton_1");
             d.select(1);
             d.click("PicButton_2");
             d.type(1, "changed.test");
             d.w<QCheckBox>("Check_1")->setChecked(true);
             d.w<QCheckBox>("Check_2")->setChecked(false);
             d.w<QCheckBox>("Check_4")->setChecked(false);
             d.w<QCheckBox>("Check_5")->setChecked(false);
             d.w<QCheckBox>("Check_6")->setChecked(false);
             d.w<QCheckBox>("Check_7")->setChecked(false);
             d.cancel();
         },
         std::nullopt},
        {"CloseBoxAfterEditsLeavesFileAndMenuUnchanged", 3,
         [](Driver& d) {
             d.click("PicButton_1");
             d.select(2);
             d.click("PicButton_2");
             d.spinner()->setValue(20);
             d.d->close();
         },
         std::nullopt},
    };
}

TEST_P(SettingsCaseTest, Runs) {
    const Case& c = GetParam();
    seed(c.accounts, 200);
    const std::string before = readFile(m.CINIFILE);
    const auto accountsBefore = m.aAccounts;
    Driver d = run(c.script);
    if (c.saved) {
        expectSavedAccounts(*c.saved);
    } else {
        // Nothing may have changed, in the file or in the module.
        EXPECT_EQ(m.menuRebuilds, 0);
        EXPECT_TRUE(m.timerRestarts.empty());
        EXPECT_EQ(readFile(m.CINIFILE), before);
        EXPECT_EQ(m.aAccounts, accountsBefore);
        EXPECT_EQ(m.nInterval, 200);
        EXPECT_EQ(m.cSoundFile, "/snd/old.wav");
        EXPECT_FALSE(m.lSplash);
        EXPECT_TRUE(m.lNotify);
        EXPECT_TRUE(m.lRemember);
        EXPECT_TRUE(m.lCheckAtStart);
        EXPECT_TRUE(m.lPush);
    }
    if (c.check) {
        c.check(*this, m, d);
    }
}

INSTANTIATE_TEST_SUITE_P(Uses, SettingsCaseTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// ---- The window and its controls as they open.

TEST_F(SettingsDialogTest, WindowAndControlsHaveTheirPlacesCaptionsAndTips) {
    seed(2);
    struct Spot {
        const char* name;
        const char* kind;
        QRect rect;
    };
    const Spot spots[] = {
        // The accounts frame holds a note line and "&Test" below the password; the bottom rows
        // and the "Interval" frame's lower edge move down by that room.
        {"Frame_1", "QGroupBox", {7, 5, 270, 270}},
        {"Text_4", "QLineEdit", {25, 27, 205, 24}},
        {"PicButton_1", "QPushButton", {238, 26, 26, 26}},
        {"Combo_1", "QComboBox", {25, 62, 205, 24}},
        {"PicButton_2", "QPushButton", {238, 61, 26, 26}},
        {"Label_1", "QLabel", {25, 100, 100, 24}},
        {"Text_1", "QLineEdit", {125, 95, 140, 24}},
        {"Label_2", "QLabel", {25, 140, 100, 24}},
        {"Text_2", "QLineEdit", {125, 135, 140, 24}},
        {"Label_3", "QLabel", {25, 180, 100, 24}},
        {"Text_3", "QLineEdit", {125, 175, 140, 24}},
        {"Label_7", "QLabel", {25, 205, 240, 36}},
        {"Button_7", "QPushButton", {205, 241, 60, 26}},
        {"Frame_2", "QGroupBox", {290, 5, 218, 100}},
        {"Label_6", "QLabel", {305, 31, 100, 24}},
        {"Text_5", "QLineEdit", {305, 62, 156, 24}},
        {"PicButton_3", "QPushButton", {470, 61, 26, 26}},
        {"Button_4", "QPushButton", {415, 26, 80, 26}},
        {"Frame_3", "QGroupBox", {290, 110, 218, 165}},
        {"Label_4", "QLabel", {305, 140, 125, 24}},
        {"Label_5", "QLabel", {370, 178, 116, 24}},
        {"Check_1", "QCheckBox", {25, 290, 217, 28}},
        {"Check_2", "QCheckBox", {25, 318, 217, 28}},
        {"Check_3", "QCheckBox", {25, 346, 217, 28}},
        {"Check_4", "QCheckBox", {25, 374, 217, 28}},
        {"Check_5", "QCheckBox", {25, 402, 217, 28}},
        {"Check_6", "QCheckBox", {25, 430, 217, 28}},
        {"Label_8", "QLabel", {45, 454, 463, 28}},
        {"Check_7", "QCheckBox", {25, 486, 217, 28}},
        {"Button_5", "QPushButton", {290, 290, 100, 28}},
        {"Button_6", "QPushButton", {407, 290, 100, 28}},
    };
    const std::map<QString, QString> captions = {
        {"Frame_1", "Accounts"},
        {"Frame_2", "Sound"},
        {"Frame_3", "Interval"},
        {"Label_1", "Server:"},
        {"Label_2", "Username:"},
        {"Label_3", "Password:"},
        {"Label_4", "Check mailbox every"},
        {"Label_5", "minutes"},
        {"Label_6", "Wave file:"},
        {"Check_1", " Show Splash Screen at StartUp "},
        {"Check_2", "Show a notification on new mail"},
        {"Check_3", "Start Tallyhawk when I log in"},
        {"Check_4", "Announce only mail not announced before"},
        {"Check_5", "Check for mail at start-up"},
        {"Check_6", "Keep passwords in the desktop's keyring"},
        {"Check_7", "Push new mail where the server can"},
        // No keyring here: the box shows why it cannot be ticked.
        {"Label_8", "No keyring answers: none found"},
        {"Button_4", "&Play"},
        {"Button_5", "&Save"},
        {"Button_6", "&Cancel"},
        {"Button_7", "&Test"},
    };
    const std::map<QString, QString> tips = {
        {"PicButton_1", "Add New Account"},
        {"PicButton_2", "Delete Current Account"},
        {"PicButton_3", "Select Wave file"},
        {"Button_4", "Play Wave file"},
        {"Button_5", "Save CURRENT settings"},
        {"Button_6", "Discard changes"},
        {"Button_7", "Check this account now with the values shown"},
        {"Combo_1", "Type here to rename the account"},
    };
    run([&](Driver& d) {
        EXPECT_EQ(d.d->windowTitle(), "Settings");
        // The room in the accounts frame; the notification, autostart, remembering, start-up
        // and keyring rows below the splash row, the keyring's note and the push row, 28 pixels
        // each.
        EXPECT_EQ(d.d->frameGeometry().size(), QSize(524, 296 + 60 + 7 * 28));
        EXPECT_FALSE(d.w<QCheckBox>("Check_6")->isEnabled());
        EXPECT_EQ(d.d->minimumSize(), d.d->maximumSize());
        EXPECT_TRUE(d.d->windowFlags() & Qt::WindowSystemMenuHint);
        EXPECT_TRUE(d.d->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_TRUE(d.d->isModal());
        const QRect screen = d.d->screen()->geometry();
        EXPECT_LE((d.d->frameGeometry().center() - screen.center()).manhattanLength(), 2);

        for (const Spot& s : spots) {
            QWidget* w = d.w(s.name);
            ASSERT_NE(w, nullptr);
            EXPECT_TRUE(w->inherits(s.kind)) << s.name;
            if (qobject_cast<QLabel*>(w) || qobject_cast<QCheckBox*>(w)) {
                // Captions may grow to their text in a wider substitute font.
                EXPECT_EQ(w->pos(), s.rect.topLeft()) << s.name;
                EXPECT_EQ(w->height(), s.rect.height()) << s.name;
                EXPECT_GE(w->width(), s.rect.width()) << s.name;
            } else {
                EXPECT_EQ(w->geometry(), s.rect) << s.name;
            }
            EXPECT_EQ(w->font().family(), GETSYSFONT()) << s.name;
            EXPECT_EQ(w->font().pointSize(), 11) << s.name;
        }
        // Field and arrows together in 60 pixels, so the unit at 370 stays clear.
        EXPECT_EQ(d.spinner()->geometry(), QRect(305, 175, 60, 24));
        const QLineEdit* field = d.spinner()->findChild<QLineEdit*>();
        EXPECT_GE(field->width(), field->fontMetrics().horizontalAdvance("1440"));
        for (const auto& [name, caption] : captions) {
            QWidget* w = d.w(name);
            QString shown;
            if (auto* g = qobject_cast<QGroupBox*>(w)) {
                shown = g->title();
            } else if (auto* l = qobject_cast<QLabel*>(w)) {
                shown = l->text();
            } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                shown = b->text();
            }
            EXPECT_EQ(shown, caption) << name.toStdString();
        }
        // Every caption of a label or check box fits in what the control shows of it.
        for (QWidget* w : d.d->findChildren<QWidget*>()) {
            QRect room;
            QString caption;
            if (auto* l = qobject_cast<QLabel*>(w)) {
                room = l->contentsRect();
                caption = l->text();
            } else if (auto* c = qobject_cast<QCheckBox*>(w)) {
                QStyleOptionButton opt;
                opt.initFrom(c);
                opt.text = c->text();
                room = c->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, c);
                caption = c->text();
            } else {
                continue;
            }
            EXPECT_LE(w->fontMetrics().horizontalAdvance(caption.trimmed()), room.width())
                << w->objectName().toStdString();
        }
        for (const auto& [name, tip] : tips) {
            EXPECT_EQ(d.w(name)->toolTip(), tip) << name.toStdString();
        }
        for (int n = 1; n <= 5; ++n) {
            EXPECT_EQ(d.text(n)->maxLength(), 255) << n;
        }
        EXPECT_EQ(d.text(3)->echoMode(), QLineEdit::Password);
        EXPECT_EQ(d.text(4)->text(), "New Account");
        EXPECT_EQ(d.text(1)->text(), "pop.a1.test");
        EXPECT_EQ(d.text(2)->text(), "user1");
        EXPECT_EQ(d.text(3)->text(), "pw1");
        EXPECT_EQ(d.text(5)->text(), "/snd/old.wav");
        EXPECT_EQ(d.combo()->count(), 2);
        EXPECT_EQ(d.combo()->currentText(), "A1");
        EXPECT_TRUE(d.combo()->isEditable());           // where an account is renamed
        EXPECT_EQ(d.w<QLabel>("Label_7")->text(), "");  // nothing to say about account 1
        EXPECT_EQ(d.spinner()->minimum(), 1);
        EXPECT_EQ(d.spinner()->maximum(), 1440);
        EXPECT_EQ(d.spinner()->singleStep(), 1);
        EXPECT_FALSE(d.w<QCheckBox>("Check_1")->isChecked());
        EXPECT_TRUE(d.w<QCheckBox>("Check_2")->isChecked());
        EXPECT_TRUE(d.w<QCheckBox>("Check_4")->isChecked());
        EXPECT_TRUE(d.w<QCheckBox>("Check_5")->isChecked());
        EXPECT_TRUE(d.w<QCheckBox>("Check_6")->isChecked());
        EXPECT_TRUE(d.w<QCheckBox>("Check_7")->isChecked());
        d.cancel();
    });
}

// Whole minutes from 1 to 1440; what the file holds otherwise shows in seconds until changed.
TEST_F(SettingsDialogTest, IntervalShowsMinutesOrTheFilesSecondsUntilChanged) {
    const struct {
        double seconds;
        const char* shown;  // field and unit
    } rows[] = {{-5, "1 minute"},        {0, "1 minute"},          {std::nan(""), "1 minute"},
                {1, "1 second"},         {30, "30 seconds"},       {59.5, "59.5 seconds"},
                {60, "1 minute"},        {119, "119 seconds"},     {120, "2 minutes"},
                {200, "200 seconds"},    {1800, "30 minutes"},     {1860, "31 minutes"},
                {86340, "1439 minutes"}, {86399, "86399 seconds"}, {86400, "1440 minutes"},
                {86430, "1440 minutes"},  // beyond the greatest: the greatest
                {1e12, "1440 minutes"}};
    seed(1);
    for (const auto& r : rows) {
        m.nInterval = r.seconds;
        Driver d = run([](Driver& d) {
            d.notes["shown"] = d.spinner()->text() + " " + d.w<QLabel>("Label_5")->text();
            d.cancel();
        });
        EXPECT_EQ(d.notes["shown"], r.shown) << r.seconds;
    }
}

TEST_F(SettingsDialogTest, ChangingTheFilesSecondsGoesOverToMinutes) {
    const struct {
        const char* what;
        double seconds;
        std::function<void(QSpinBox*)> change;
        const char* shown;
        double saved;
    } rows[] = {
        {"up: the minute above", 200, [](QSpinBox* s) { s->stepUp(); }, "4 minutes", 240},
        {"down: the minute below", 200, [](QSpinBox* s) { s->stepDown(); }, "3 minutes", 180},
        {"down below a minute: one", 30, [](QSpinBox* s) { s->stepDown(); }, "1 minute", 60},
        {"up from below a minute: one", 30, [](QSpinBox* s) { s->stepUp(); }, "1 minute", 60},
        {"the arrow key", 150, [](QSpinBox* s) { QTest::keyClick(s, Qt::Key_Up); }, "3 minutes",
         180},
        {"a typed number replaces the seconds", 59.5,
         [](QSpinBox* s) {
             QTest::keyClick(s, Qt::Key_End);
             QTest::keyClicks(s, "7");
         },
         "7 minutes", 420},
        {"a minute, then back up", 90,
         [](QSpinBox* s) {
             s->stepDown();
             s->stepUp();
         },
         "2 minutes", 120},
    };
    seed(1);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        m.nInterval = r.seconds;
        Driver d = run([&](Driver& d) {
            EXPECT_TRUE(QTest::qWaitForWindowActive(d.d));
            d.spinner()->setFocus();
            r.change(d.spinner());
            d.notes["shown"] = d.spinner()->text() + " " + d.w<QLabel>("Label_5")->text();
            d.save();
        });
        EXPECT_EQ(d.notes["shown"], r.shown);
        EXPECT_EQ(m.nInterval, r.saved);
    }
}

TEST_F(SettingsDialogTest, SpinnerFieldTakesOnlyNumbersFromOneTo1440) {
    seed(1);
    Driver d = run([](Driver& d) {
        QSpinBox* s = d.spinner();
        const std::pair<const char*, int> rows[] = {
            {"1441", 144}, {"x7", 7}, {"-2", 2}, {"45", 45}, {"1440", 1440}};
        for (const auto& [typed, value] : rows) {
            s->selectAll();
            QTest::keyClick(s, Qt::Key_Backspace);
            QTest::keyClicks(s, typed);
            EXPECT_EQ(s->value(), value) << typed;
        }
        d.notes["unit"] = d.w<QLabel>("Label_5")->text();
        d.save();
    });
    EXPECT_EQ(d.notes["unit"], "minutes");
    EXPECT_EQ(m.nInterval, 86400);
}

// ---- Keyboard: first focus, Tab order, the Enter chain and the default button.

// The reading order: the Accounts frame, then at its right Sound above Interval (each frame row
// by row), then the option boxes and the buttons; every control that takes the focus on the way.
TEST_F(SettingsDialogTest, TabFollowsTheReadingOrderThroughEveryControl) {
    seed(2);
    run([](Driver& d) {
        EXPECT_TRUE(QTest::qWaitForWindowActive(d.d));
        EXPECT_EQ(d.focusName(), "Text_4");
        QStringList visited;
        for (int i = 0; i < 21; ++i) {
            visited << d.focusName();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        // "Sign in…" (Button_8) takes the focus only for an account that signs in.
        EXPECT_EQ(visited.join(' '),
                  "Text_4 PicButton_1 Combo_1 PicButton_2 Text_1 Text_2 Text_3 Combo_2 Button_7 "
                  "Button_4 Text_5 PicButton_3 Spinner_1 Check_1 Check_2 Check_3 Check_4 "
                  "Check_5 Check_7 Button_5 Button_6");
        EXPECT_EQ(d.focusName(), "Text_4");  // round again
        QStringList takers;
        for (QWidget* w : d.d->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if ((w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty() &&
                w->isVisibleTo(d.d) && w->isEnabled()) {  // the keyring's box, without one
                takers << w->objectName();
            }
        }
        for (const QString& name : takers) {
            EXPECT_TRUE(visited.contains(name)) << name.toStdString() << " is never reached";
        }
        // Shift+Tab goes back the same way.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        EXPECT_EQ(d.focusName(), "Button_6");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        EXPECT_EQ(d.focusName(), "Button_5");
        d.cancel();
    });
}

TEST_F(SettingsDialogTest, EnterMovesFocusAlongTheChainAndButtonsBecomeDefault) {
    seed(1);
    run([](Driver& d) {
        EXPECT_TRUE(QTest::qWaitForWindowActive(d.d));
        auto enter = [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); };
        d.text(1)->setFocus();
        const char* ring[] = {"Text_2", "Text_3", "Text_1", "Text_2"};
        for (const char* next : ring) {
            enter();
            EXPECT_EQ(d.focusName(), next);
            auto* box = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->selectedText(), box->text()) << next;
        }
        EXPECT_EQ(d.combo()->count(), 1);  // Enter in a text box presses nothing

        d.text(4)->setFocus();
        enter();
        EXPECT_EQ(d.focusName(), "PicButton_1");
        EXPECT_TRUE(d.w<QPushButton>("PicButton_1")->isDefault());
        enter();  // presses the add button
        EXPECT_EQ(d.combo()->count(), 2);

        d.type(5, "/tmp/enter.wav");
        d.text(5)->setFocus();
        enter();
        EXPECT_EQ(d.focusName(), "Button_4");
        EXPECT_TRUE(d.w<QPushButton>("Button_4")->isDefault());
        EXPECT_FALSE(d.w<QPushButton>("PicButton_1")->isDefault());
        enter();  // plays
        d.cancel();
    });
    EXPECT_EQ(player.played, std::vector<std::string>{"/tmp/enter.wav"});
    EXPECT_EQ(m.menuRebuilds, 0);
}

TEST_F(SettingsDialogTest, EnterPressesNoButtonUntilAnActionMakesOneTheDefault) {
    seed(1);
    run([](Driver& d) {
        EXPECT_TRUE(QTest::qWaitForWindowActive(d.d));
        for (QPushButton* b : d.d->findChildren<QPushButton*>()) {
            EXPECT_FALSE(b->isDefault()) << b->objectName().toStdString();
        }
        d.type(5, "/tmp/enter.wav");
        for (const char* name : {"Combo_1", "Spinner_1", "Check_1"}) {
            d.w(name)->setFocus();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            EXPECT_EQ(d.combo()->count(), 1) << name << ": Enter added an account";
            EXPECT_TRUE(d.d->isVisible()) << name << ": Enter closed the dialog";
        }
        // Once the Enter chain has made "&Play" the default, Enter there plays.
        d.text(5)->setFocus();
        QTest::keyClick(d.text(5), Qt::Key_Return);
        d.w("Spinner_1")->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // Enter on a button that has the focus presses that button, as Space does.
        d.w("Button_6")->setFocus();
        QTest::keyClick(d.w("Button_6"), Qt::Key_Return);
        EXPECT_FALSE(d.d->isVisible()) << "Enter on \"&Cancel\" did not close the dialog";
    });
    EXPECT_EQ(player.played, std::vector<std::string>{"/tmp/enter.wav"});
    EXPECT_EQ(m.menuRebuilds, 0);
}

// ---- The chosen sound file, long values, no accounts, failed saves, a second open, what a box
// may hold.

// "Start Tallyhawk when I log in" shows whether the autostart entry is there, and a save puts
// it down or removes it; cancel leaves it alone.
TEST_F(SettingsDialogTest, LogInBoxWritesOrRemovesTheAutostartEntry) {
    seed(1);
    const std::string entry = dir.file("xdg/autostart/tallyhawk.desktop");
    auto openAnd = [this](bool tick, bool save) {
        Driver d = run([&](Driver& d) {
            auto* box = d.w<QCheckBox>("Check_3");
            d.notes["ticked"] = box->isChecked() ? "yes" : "no";
            if (box->isChecked() != tick) {
                QTest::mouseClick(box, Qt::LeftButton);
            }
            save ? d.save() : d.cancel();
        });
        return d.notes["ticked"];
    };
    EXPECT_EQ(openAnd(true, false), "no");
    EXPECT_FALSE(std::filesystem::exists(entry)) << "cancel wrote it";
    EXPECT_EQ(openAnd(true, true), "no");
    ASSERT_TRUE(std::filesystem::exists(entry));
    const std::string text = readFile(entry);
    EXPECT_NE(text.find("\nExec=" + QCoreApplication::applicationFilePath().toStdString() + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(openAnd(false, false), "yes");
    EXPECT_TRUE(std::filesystem::exists(entry)) << "cancel removed it";
    EXPECT_EQ(openAnd(false, true), "yes");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(openAnd(false, true), "no");

    // One put there by hand, a link to the installed entry, counts; unticked, only the link goes.
    const std::string installed = dir.file("tallyhawk.desktop");
    writeFile(installed, "[Desktop Entry]\nType=Application\nName=Tallyhawk\nExec=tallyhawk\n");
    std::filesystem::create_symlink(installed, entry);
    EXPECT_EQ(openAnd(false, true), "yes");
    EXPECT_FALSE(std::filesystem::is_symlink(entry));
    EXPECT_TRUE(std::filesystem::exists(installed));
}

TEST_F(SettingsDialogTest, AutostartEntryThatCannotBeWrittenSaysSoAndSavesNothing) {
    seed(1);
    writeFile(dir.file("xdg"), "a file where the folder would be");
    const std::string before = readFile(m.CINIFILE);
    Driver d = run([](Driver& d) {
        QTest::mouseClick(d.w<QCheckBox>("Check_3"), Qt::LeftButton);
        d.spinner()->setValue(10);
        d.notes["message"] = d.click("Button_5");
        d.notes["open"] = d.d->isVisible() ? "yes" : "no";
        d.cancel();
    });
    EXPECT_EQ(d.notes["message"].toStdString(), "The autostart entry " +
                                                    dir.file("xdg/autostart/tallyhawk.desktop") +
                                                    " could not be written.");
    EXPECT_EQ(d.notes["open"], "yes");
    EXPECT_EQ(readFile(m.CINIFILE), before);
    EXPECT_EQ(m.menuRebuilds, 0);
}

// A save that fails leaves the autostart entry as it was before.
TEST_F(SettingsDialogTest, FailedSaveLeavesTheAutostartEntryAsItWas) {
    seed(1);
    m.CINIFILE = dir.file("missing-dir/tallyhawk.ini");  // cannot be written
    Driver d = run([](Driver& d) {
        QTest::mouseClick(d.w<QCheckBox>("Check_3"), Qt::LeftButton);
        d.notes["message"] = d.click("Button_5");
        d.cancel();
    });
    EXPECT_FALSE(d.notes["message"].isEmpty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("xdg/autostart/tallyhawk.desktop")));
}

TEST_F(SettingsDialogTest, ChosenFileBecomesTheSoundFile) {
    seed(1);
    const std::string wav = dir.file("ring.wav");
    writeFile(wav, "RIFF");
    Driver d = run([&](Driver& d) {
        d.chooseFile(QString::fromStdString(wav));
        d.notes["shown"] = d.text(5)->text();
        d.notes["selected"] = d.text(5)->selectedText();
        d.save();
    });
    EXPECT_EQ(d.notes["shown"], QString::fromStdString(wav));
    EXPECT_EQ(d.notes["selected"], QString::fromStdString(wav));
    EXPECT_EQ(m.cSoundFile, wav);
    EXPECT_EQ(ini("Options", "Sound"), wav);
}

TEST_F(SettingsDialogTest, LongValuesShowTheirBeginning) {
    const std::string longLogin = "a.very.long.user.name.for.this.box@mail.example.net";
    ASSERT_TRUE(SAVECONFIG(m, {"Home"}, {"pop.example.net"}, {longLogin}, {"pw"}, {true},
                           "/usr/share/sounds/some/deep/folder/ring.wav", 3, true));
    Driver d = run([&](Driver& d) {
        d.notes["login"] = QString::number(d.text(2)->cursorPosition());
        d.notes["sound"] = QString::number(d.text(5)->cursorPosition());
        d.cancel();
    });
    EXPECT_EQ(d.notes["login"], "0");
    EXPECT_EQ(d.notes["sound"], "0");
}

TEST_F(SettingsDialogTest, EmptyAccountListOpensWithNothingSelected) {
    seed(0);
    EXPECT_TRUE(m.aAccounts.empty());
    Driver d = run([](Driver& d) {
        EXPECT_EQ(d.combo()->currentIndex(), -1);
        for (const char* name : {"Text_1", "Text_2", "Text_3", "PicButton_2"}) {
            EXPECT_FALSE(d.w(name)->isEnabled()) << name;
        }
        EXPECT_TRUE(d.w("Text_4")->isEnabled());
        EXPECT_EQ(d.click("PicButton_1"), QString());
        for (const char* name : {"Text_1", "Text_2", "Text_3", "PicButton_2"}) {
            EXPECT_TRUE(d.w(name)->isEnabled()) << name;
        }
        d.type(1, "pop.new.test");
        d.save();
    });
    expectSavedAccounts({{"New Account", "pop.new.test", "", "", true}});
}

TEST_F(SettingsDialogTest, SavingWithNoAccountWritesNoAccountSection) {
    seed(0);
    run([](Driver& d) { d.save(); });
    expectSavedAccounts({});
}

// Account sections no load took go with a save: the dialog says so first, and a "Cancel" there
// saves nothing. What the program does not own stays.
TEST_F(SettingsDialogTest, SaveSaysFirstWhichUnloadedSectionsItDrops) {
    seed(2);
    writeFile(m.CINIFILE, readFile(m.CINIFILE) + "[4/16]\nAccount=D\n; mine\n[Extra]\nk=v\n");
    m.RIGHTMENU();
    const std::string before = readFile(m.CINIFILE);
    m.menuRebuilds = 0;
    auto answer = [](QMessageBox::StandardButton button, QString* text) {
        QTimer::singleShot(0, [button, text] {
            auto* box = visibleTop<QMessageBox>(QStringLiteral("Attention"));
            if (!box) {
                ADD_FAILURE() << "no message box";
                return;
            }
            *text = box->text();
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            box->button(button)->click();
        });
    };
    Driver d = run([&](Driver& d) {
        QString said;
        answer(QMessageBox::Cancel, &said);
        d.w<QAbstractButton>(QStringLiteral("Button_5"))->click();
        d.notes["said"] = said;
        d.notes["open"] = d.d->isVisible() ? "yes" : "no";
        d.notes["kept"] = readFile(m.CINIFILE) == before ? "yes" : "no";
        answer(QMessageBox::Save, &said);
        d.w<QAbstractButton>(QStringLiteral("Button_5"))->click();
    });
    EXPECT_EQ(d.notes["said"].toStdString(),
              "These account sections of " + m.CINIFILE +
                  " were not loaded, and saving drops them:\n[4/16]: the list ends at [3/16], "
                  "which is missing");
    EXPECT_EQ(d.notes["open"], "yes");
    EXPECT_EQ(d.notes["kept"], "yes");
    EXPECT_EQ(sectionsOf(readFile(m.CINIFILE)),
              (std::vector<std::string>{"Information", "Options", "1/16", "2/16", "Extra"}));
    EXPECT_EQ(ini("Extra", "k"), "v");
    EXPECT_EQ(m.aAccounts, seeded({1, 2}));
}

TEST_F(SettingsDialogTest, FailedSaveSaysSoAndKeepsTheEdits) {
    seed(2);
    m.CINIFILE = dir.file("missing-dir/tallyhawk.ini");  // cannot be written
    Driver d = run([](Driver& d) {
        d.click("PicButton_1");
        d.notes["message"] = d.click("Button_5");
        d.notes["open"] = d.d->isVisible() ? "yes" : "no";
        d.notes["count"] = QString::number(d.combo()->count());
        d.cancel();
    });
    EXPECT_EQ(d.notes["message"],
              QString::fromStdString("The settings could not be saved to " + m.CINIFILE + "."));
    EXPECT_EQ(d.notes["open"], "yes");
    EXPECT_EQ(d.notes["count"], "3");
}

TEST_F(SettingsDialogTest, FailedSaveThenCancelLeavesTheProgramAsTheFileSays) {
    seed(2);
    const std::string before = readFile(m.CINIFILE);
    Driver d = run([](Driver& d) {
        d.spinner()->setValue(10);
        d.w<QCheckBox>("Check_1")->setChecked(true);
        d.type(1, "pop.changed.test");
        d.click("PicButton_1");
        {
            FileSizeLimit full(16);  // the write fails, for root as well
            d.notes["message"] = d.click("Button_5");
        }
        d.cancel();
    });
    EXPECT_EQ(d.notes["message"],
              QString::fromStdString("The settings could not be saved to " + m.CINIFILE + "."));
    EXPECT_EQ(readFile(m.CINIFILE), before);
    EXPECT_EQ(m.nInterval, numberFromText(ini("Options", "Interval")));
    EXPECT_EQ(m.cSoundFile, ini("Options", "Sound"));
    EXPECT_EQ(m.lSplash, ini("Options", "Splash") == "ON");
    EXPECT_EQ(m.aAccounts, seeded({1, 2}));
    EXPECT_TRUE(m.timerRestarts.empty());
    EXPECT_EQ(m.menuRebuilds, 0);
}

TEST_F(SettingsDialogTest, SecondOpenBringsTheOpenDialogToTheFront) {
    seed(1);
    run([this](Driver& d) {
        QWidget other;
        other.show();
        SETTINGS(m);  // returns at once
        int forms = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            forms += w->objectName() == "Form_2" ? 1 : 0;
        }
        EXPECT_EQ(forms, 1);
        EXPECT_TRUE(QTest::qWaitForWindowActive(d.d));
        EXPECT_EQ(QApplication::activeWindow(), d.d);
        d.cancel();
    });
}

TEST_F(SettingsDialogTest, TextBoxesNeverHoldHalfACharacter) {
    seed(1);
    const std::string longServer(300, 's');
    m.aAccounts[0].server = longServer;
    Driver d = run([](Driver& d) {
        QLineEdit* box = d.text(2);
        box->setText(QString(254, 'a'));
        box->end(false);
        box->insert(QString::fromUtf8("\xF0\x9F\x98\x80"));  // a character of two UTF-16 units
        d.notes["size"] = QString::number(box->text().size());
        d.notes["server"] = QString::number(d.text(1)->text().size());
        d.save();
    });
    EXPECT_EQ(d.notes["size"], "254");
    EXPECT_EQ(d.notes["server"], "255");
    // A value longer than the box shows is kept whole unless the user edits it.
    EXPECT_EQ(m.aAccounts[0].server, longServer);
    EXPECT_EQ(m.aAccounts[0].login, std::string(254, 'a'));
}

// A one-line box keeps a pasted text up to its first line break, wherever the paste goes; the
// server box joins the lines instead (below).
TEST_F(SettingsDialogTest, PastedLineBreaksNeverReachABox) {
    const struct {
        const char* what;
        QString before;
        int cursor;
        QString pasted;
        QString after;
        int cursorAfter;  // where typing goes on
    } rows[] = {
        {"trailing LF", "", 0, "pop.home.example\n", "pop.home.example", 16},
        {"CR LF, second line dropped", "", 0, "pop.home.example\r\nsecond", "pop.home.example", 16},
        {"lone CR", "", 0, "a\rb", "a", 1},
        {"into the middle", "abc", 2, "X\nY", "abXc", 3},
        {"text like its surroundings", "ab", 1, "b\nb", "abb", 2},
        {"only a line break", "abc", 1, "\n", "abc", 1},
    };
    seed(1);
    Driver d = run([&](Driver& d) {
        for (const auto& r : rows) {
            for (int n = 2; n <= 5; ++n) {
                SCOPED_TRACE(std::string(r.what) + ", Text_" + std::to_string(n));
                QLineEdit* box = d.text(n);
                box->setText(r.before);
                box->setCursorPosition(r.cursor);
                QGuiApplication::clipboard()->setText(r.pasted);
                box->setFocus();
                QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
                EXPECT_EQ(box->text().toStdString(), r.after.toStdString());
                EXPECT_EQ(box->cursorPosition(), r.cursorAfter);
            }
        }
        // A pasted server and a pasted new name are saved without their line breaks.
        QGuiApplication::clipboard()->setText("pop.home.example \r\n");
        d.text(1)->clear();
        d.text(1)->paste();
        QGuiApplication::clipboard()->setText("Home\nBox");
        d.text(4)->clear();
        d.text(4)->paste();
        EXPECT_EQ(d.click("PicButton_1"), QString());
        d.save();
    });
    EXPECT_EQ(ini("1/16", "Server"), "pop.home.example");
    EXPECT_EQ(ini("2/16", "Account"), "Home");
    ASSERT_EQ(m.aAccounts.size(), 2u);
    EXPECT_EQ(m.aAccounts[1].name, "Home");
}

TEST(PlayClick, PlaysOnlyANonBlankName) {
    const std::pair<const char*, bool> rows[] = {
        {"", false}, {"   ", false}, {"\t ", false}, {"/snd/a.wav", true}, {" b.wav", true}};
    for (const auto& [name, plays] : rows) {
        RecordingWave player;
        PLAY_CLICK(&player, QString::fromUtf8(name));
        EXPECT_EQ(player.played.size(), plays ? 1u : 0u) << '"' << name << '"';
        if (plays) {
            EXPECT_EQ(player.played[0], name);
        }
    }
    PLAY_CLICK(nullptr, "/snd/a.wav");  // no player: nothing, no crash
}

// ---- A check pass started by the timer while the dialog is open.

TEST_F(SettingsDialogTest, TimerPassWhileOpenRunsOnTheOldStateAndTheDialogStillWorks) {
    seed(2);
    const std::string server1 = loopbackHostPort(closedLoopbackPort());
    const std::string server2 = loopbackHostPort(closedLoopbackPort());
    m.aAccounts[0].server = server1;
    m.aAccounts[1].server = server2;
    m.aAccounts[1].check = true;
    RecordingTray tray;
    m.tray = &tray;

    int passes = 0;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!m.lChecking && passes == 0) {
            ++passes;
            STARTCHECK(m);
        }
    });
    run([&](Driver& d) {
        // Edits that a pass must not see before they are saved.
        d.select(2);
        d.click("PicButton_2");
        d.type(1, "127.0.0.1:9");
        timer.start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return passes == 1 && !m.lChecking; }, 5000));
        timer.stop();
        // Still works: add, edit and save.
        d.type(4, "After");
        EXPECT_EQ(d.click("PicButton_1"), QString());
        d.type(1, "pop.after.test");
        d.save();
    });
    // The network layer is not started in this test program: every connect fails.
    const std::string line1 = "A1: bad connect to " + server1 + " (no connection)";
    const std::string line2 = "A2: bad connect to " + server2 + " (no connection)";
    EXPECT_EQ(eventsOf(tray, "tip:"),
              (std::vector<std::string>{"Tallyhawk: Checking A1\u2026", "Tallyhawk: " + line1,
                                        "Tallyhawk: Checking A2\u2026", "Tallyhawk: " + line2,
                                        "Tallyhawk: " + line1 + "\n" + line2}));
    auto first = seededAccount(1);
    first.server = "127.0.0.1:9";
    expectSavedAccounts({first, {"After", "pop.after.test", "", "", true}});
}

// ---- The sample account, the server box, a trusted certificate's pin.

TEST_F(SettingsDialogTest, SampleAccountIsMarkedUntilItsServerIsReplaced) {
    ASSERT_EQ(startConfig(m), "");  // the first run writes the sample
    m.RIGHTMENU();
    m.menuRebuilds = 0;
    const std::string before = readFile(m.CINIFILE);
    Driver d = run([](Driver& d) {
        auto* note = d.w<QLabel>("Label_7");
        d.notes["sample"] = note->text();
        d.click("Button_7");  // tests nothing: there is no server to visit
        d.notes["test"] = note->text();
        d.type(1, "pop.home.example");
        d.notes["replaced"] = note->text();
        d.cancel();
    });
    EXPECT_EQ(d.notes["sample"], "The sample account: replace it with your own server and login.");
    EXPECT_EQ(d.notes["test"], "Not set up yet: the sample names no server.");
    EXPECT_EQ(d.notes["replaced"], "");
    EXPECT_EQ(readFile(m.CINIFILE), before);
}

TEST_F(SettingsDialogTest, ServerBoxTellsItsFormsAndWhatItCannotRead) {
    seed(2);
    const std::string before = readFile(m.CINIFILE);
    Driver d = run([&](Driver& d) {
        QLineEdit* box = d.text(1);
        EXPECT_NE(box->toolTip().indexOf("imaps://host[:port]"), -1)
            << box->toolTip().toStdString();
        EXPECT_NE(box->toolTip().indexOf("pop3+starttls://host[:port]"), -1);
        // The whole of a long text is seen: in the box, or at the head of its tooltip.
        const QString longText = "imaps://mail.example.com:993";
        d.type(1, longText);
        const bool fits = box->fontMetrics().horizontalAdvance(longText) <= box->width() - 8;
        EXPECT_TRUE(fits || box->toolTip().startsWith(longText + "\n"))
            << box->toolTip().toStdString();
        d.type(1, "pop.a1.test");
        EXPECT_FALSE(box->toolTip().startsWith("pop.a1.test"));

        const std::pair<const char*, const char*> rows[] = {
            {"imap://", "Not a server address: no host name"},
            {"host:0", "Not a server address: the port must be from 1 to 65535"},
            {"pop://host", "Not a server address: not a kind of server known here"},
            {"mail example.com", "Not a server address: a blank in the host name"},
            {"[::1", "Not a server address: no ] after the IPv6 address"},
            {"IMAPS://[::1]:993", ""},
            {"", ""},
        };
        for (const auto& [text, note] : rows) {
            d.type(1, text);
            EXPECT_EQ(d.w<QLabel>("Label_7")->text().toStdString(), note) << text;
        }
        // Save names the first account it cannot take, shows it and stays open.
        d.type(1, "pop.a1.test");
        d.select(2);
        d.type(1, "imap://");
        d.select(1);
        d.notes["message"] = d.click("Button_5");
        d.notes["open"] = d.d->isVisible() ? "yes" : "no";
        d.notes["shown"] = d.combo()->currentText() + "|" + d.text(1)->text();
        d.notes["focus"] = d.focusName();
        EXPECT_EQ(readFile(m.CINIFILE), before);
        d.type(1, "imap://pop.a2.test");
        d.save();
    });
    EXPECT_EQ(d.notes["message"],
              "The server \"imap://\" of A2 is not a server address: no host name.");
    EXPECT_EQ(d.notes["open"], "yes");
    EXPECT_EQ(d.notes["shown"], "A2|imap://");
    EXPECT_EQ(d.notes["focus"], "Text_1");
    EXPECT_EQ(ini("2/16", "Server"), "imap://pop.a2.test");
}

// A server wrapped in an e-mail is one name again: the line breaks go with the blanks around them.
TEST_F(SettingsDialogTest, PastedServerLosesItsLineBreaksAndTheBlanksAroundThem) {
    const struct {
        QString before;
        int cursor;
        QString pasted;
        QString after;
        int cursorAfter;
    } rows[] = {
        {"", 0, "imaps://\r\nlocalhost:57993", "imaps://localhost:57993", 23},
        {"", 0, "imaps:// \n\t localhost\n", "imaps://localhost", 17},
        {"imaps://", 8, "\nmail.example.com\n", "imaps://mail.example.com", 24},
        {"ab", 1, "x y\nz", "ax yzb", 5},  // a blank away from the break stays
    };
    seed(1);
    run([&](Driver& d) {
        QLineEdit* box = d.text(1);
        for (const auto& r : rows) {
            SCOPED_TRACE(r.pasted.toStdString());
            box->setText(r.before);
            box->setCursorPosition(r.cursor);
            QGuiApplication::clipboard()->setText(r.pasted);
            box->setFocus();
            QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
            EXPECT_EQ(box->text().toStdString(), r.after.toStdString());
            EXPECT_EQ(box->cursorPosition(), r.cursorAfter);
        }
        d.cancel();
    });
}

// A trusted certificate's fingerprint holds while the server's host and port stay; a rename
// keeps it, another server forgets it.
TEST_F(SettingsDialogTest, CertPinStaysWithItsServer) {
    const std::string pin = "3A:1D:3B:18";
    const std::pair<const char*, const char*> rows[] = {
        {"", pin.c_str()},                  // a rename only
        {"POP.A2.TEST:110", pin.c_str()},   // the same host and port, written otherwise
        {"pop.a2.test:2110", "<missing>"},  // another port
        {"pop.other.test", "<missing>"},    // another host
    };
    for (const auto& [server, kept] : rows) {
        seed(2);
        WRITEINI("2/16", "CertPin", pin, m.CINIFILE);
        m.RIGHTMENU();
        run([server = QString(server)](Driver& d) {
            d.select(2);
            d.combo()->lineEdit()->selectAll();
            QTest::keyClicks(d.combo(), "Renamed");
            if (!server.isEmpty()) {
                d.type(1, server);
            }
            d.save();
        });
        EXPECT_EQ(ini("2/16", "Account"), "Renamed") << server;
        EXPECT_EQ(ini("2/16", "CertPin"), kept) << server;
        EXPECT_EQ(ini("1/16", "CertPin"), "<missing>") << server;
    }
}

}  // namespace
}  // namespace tallyhawk::test
