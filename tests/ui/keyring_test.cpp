// Passwords in the desktop's keyring, from the settings dialog's Save: a real Secret Service
// (gnome-keyring-daemon) on a session bus of each test's own, looked at from outside with
// secret-tool. Every test that gives the program a keyring gives it its own bus.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <optional>
#include <sstream>
#include <string>

#include "check/main_module.h"
#include "config/config.h"
#include "config/keyring.h"
#include "config/password.h"
#include "config/profile.h"
#include "desktop.h"
#include "dovecot_fixture.h"
#include "measure.h"
#include "net/socket_api.h"
#include "secret_service.h"
#include "settings_driver.h"
#include "temp_dir.h"
#include "ui/desktop_keyring.h"

namespace tallyhawk::test {
namespace {

// The file without its stamp, which every save renews.
std::string withoutStamp(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Date=") && !line.starts_with("Time=")) {
            out += line + "\n";
        }
    }
    return out;
}

// The seed's storage: what a save by a program without any keyring writes.
std::string seedsFile(const std::string& ini, const std::string& keyringOption) {
    ConfigModule c;
    c.CINIFILE = ini;
    SAVECONFIG(c, {"A1", "A2"}, {"pop.a1.test", "pop.a2.test"}, {"alice", "bob"}, {"pw1", ""}, {},
               "", 3, false, true, true, true);
    WRITEINI("Options", "Keyring", keyringOption, ini);
    return withoutStamp(readFile(ini));
}

class KeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m.CINIFILE = dir.file("tallyhawk.ini");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir.file("xdg")));
    }
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }

    // The program's keyring reaches the Secret Service on this test's own bus (a bus without
    // one when there is none).
    void keyringOnOwnBus(bool secretService = true, bool unlocked = true) {
        bus.emplace();
        if (secretService) {
            service.emplace(bus->address(), unlocked);
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus->address()));
        m.keyring = &keyring;
    }

    // Accounts as a file of the seed's storage holds them.
    void seed(const std::vector<std::string>& names, const std::vector<std::string>& servers,
              const std::vector<std::string>& logins, const std::vector<std::string>& passwords,
              bool keyringOption = true) {
        ASSERT_TRUE(SAVECONFIG(m, names, servers, logins, passwords, {}, "", 3, false));
        WRITEINI("Options", "Keyring", onOff(keyringOption), m.CINIFILE);
        m.lKeyring = keyringOption;
    }

    std::string key(const std::string& section, const std::string& k) const {
        return ProfileDocument::parse(readFile(m.CINIFILE)).value(section, k);
    }

    // The dialog's Save once the keyring has said whether it is there, with the keyring box
    // set first when asked; returns what an "Attention" box said ("" when none showed). The
    // dialog is closed unless that box kept it open.
    QString save(Driver& d, std::optional<bool> keep = std::nullopt) {
        auto* box = d.w<QCheckBox>(QStringLiteral("Check_6"));
        auto* note = d.w<QLabel>(QStringLiteral("Label_8"));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return box->isEnabled() || note->text().startsWith("No keyring"); }, 15000));
        if (keep) {
            box->setChecked(*keep);
        }
        QString said;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (auto* b = visibleTop<QMessageBox>(QStringLiteral("Attention"))) {
                said = b->text();
                b->accept();
            }
        });
        answer.start(20);
        d.w<QAbstractButton>(QStringLiteral("Button_5"))->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !d.d->isVisible() || !said.isEmpty(); }, 70000));
        return said;
    }

    void seedsStorageKept(bool secretService, bool option);

    TempDir dir;
    MainModule m;
    DesktopKeyring keyring;
    std::optional<SessionBus> bus;
    std::optional<SecretService> service;
};

// The keyring library (and libsecret behind it) comes with the keyring module, loaded for the
// first request: a program that never asks the keyring does without them.
TEST_F(KeyringTest, TheKeyringLibrariesAreMappedOnlyAtTheFirstRequest) {
    if (libraryMapped("libtallyhawk-keyring.so")) {
        GTEST_SKIP() << "an earlier test in this process has asked the keyring";
    }
    keyringOnOwnBus();
    EXPECT_FALSE(libraryMapped("libqt6keychain.so"));
    EXPECT_FALSE(libraryMapped("libsecret-1.so"));
    std::optional<KeyringAnswer> answer;
    keyring.probe([&](const KeyringAnswer& a) { answer = a; });
    EXPECT_TRUE(libraryMapped("libtallyhawk-keyring.so"));
    EXPECT_TRUE(libraryMapped("libqt6keychain.so"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 15000));
    EXPECT_EQ(answer->outcome, KeyringAnswer::Outcome::Done) << answer->why;
}

TEST_F(KeyringTest, SaveMovesThePasswordInANewServerMovesItsItemAndOffMovesItBack) {
    keyringOnOwnBus();
    seed({"A1"}, {"pop.a1.test"}, {"alice"}, {"pw1"});
    ASSERT_EQ(key("1/16", "Password"), passwordToStored("pw1", m.CCRYPTKEY));  // not at start-up

    runSettings(m, [&](Driver& d) {
        EXPECT_EQ(save(d), QString());
        EXPECT_TRUE(d.w<QLabel>(QStringLiteral("Label_8"))->text().isEmpty());
    });
    EXPECT_EQ(service->lookup("alice@pop.a1.test"), "pw1");
    EXPECT_EQ(key("1/16", "Password"), "");
    EXPECT_EQ(key("1/16", "PasswordIn"), "keyring");
    ASSERT_EQ(m.aAccounts.size(), 1u);
    EXPECT_EQ(m.aAccounts[0].keyringItem, "alice@pop.a1.test");
    EXPECT_EQ(m.aAccounts[0].password, "");

    // The password box shows none; the item follows the server.
    runSettings(m, [&](Driver& d) {
        EXPECT_EQ(d.text(3)->text(), "");
        EXPECT_EQ(d.text(3)->placeholderText(), "in the desktop's keyring");
        d.type(1, "pop.b1.test");
        EXPECT_EQ(save(d), QString());
    });
    EXPECT_EQ(service->lookup("alice@pop.b1.test"), "pw1");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !service->lookup("alice@pop.a1.test"); }, 10000));
    EXPECT_EQ(key("1/16", "PasswordIn"), "keyring");

    // Off: back into the file, scrambled as ever, and the item goes.
    runSettings(m, [&](Driver& d) { EXPECT_EQ(save(d, false), QString()); });
    EXPECT_EQ(key("1/16", "Password"), passwordToStored("pw1", m.CCRYPTKEY));
    EXPECT_EQ(key("1/16", "PasswordIn"), "");
    EXPECT_EQ(key("Options", "Keyring"), "OFF");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !service->lookup("alice@pop.b1.test"); }, 10000));
    EXPECT_EQ(m.aAccounts[0].password, "pw1");
    EXPECT_EQ(m.aAccounts[0].keyringItem, "");
}

// "Test" on an account whose password is in the keyring reads it first.
TEST_F(KeyringTest, TestReadsThePasswordFromTheKeyring) {
    SOCKETINIT();
    keyringOnOwnBus();
    DovecotServer server({{"alice", "pw1", 2}});
    seed({"A1"}, {server.hostPort()}, {"alice"}, {"pw1"});
    runSettings(m, [&](Driver& d) { EXPECT_EQ(save(d), QString()); });
    ASSERT_EQ(m.aAccounts[0].keyringItem, keyringKey(server.hostPort(), "alice"));
    runSettings(m, [&](Driver& d) {
        auto* note = d.w<QLabel>(QStringLiteral("Label_7"));
        d.w<QAbstractButton>(QStringLiteral("Button_7"))->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return note->text() == "2 messages waiting"; }, 20000))
            << note->text().toStdString();
        d.cancel();
    });
}

TEST_F(KeyringTest, DeletingAnAccountOrChangingItsLoginRemovesItsItem) {
    keyringOnOwnBus();
    seed({"A1", "A2", "A3"}, {"pop.a.test", "pop.a.test", "pop.a.test"}, {"alice", "bob", "carol"},
         {"pw1", "pw2", "pw3"});
    runSettings(m, [&](Driver& d) { EXPECT_EQ(save(d), QString()); });
    ASSERT_EQ(service->lookup("bob@pop.a.test"), "pw2");
    ASSERT_EQ(service->lookup("carol@pop.a.test"), "pw3");

    runSettings(m, [&](Driver& d) {
        d.select(2);
        d.w<QAbstractButton>(QStringLiteral("PicButton_2"))->click();  // bob goes
        d.select(2);
        d.type(2, "dave");  // carol's login: her password goes over to dave's item
        EXPECT_EQ(save(d), QString());
    });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !service->lookup("bob@pop.a.test") && !service->lookup("carol@pop.a.test"); },
        10000));
    EXPECT_EQ(service->lookup("alice@pop.a.test"), "pw1");
    EXPECT_EQ(service->lookup("dave@pop.a.test"), "pw3");
    EXPECT_EQ(key("2/16", "Login"), "dave");
    EXPECT_EQ(key("2/16", "PasswordIn"), "keyring");
    EXPECT_EQ(key("2/16", "Password"), "");
}

// The seed's storage, both with the option off and without a Secret Service on the bus. (One
// bus a test: a process keeps the session bus it met first.)
void KeyringTest::seedsStorageKept(bool secretService, bool option) {
    keyringOnOwnBus(secretService);
    seed({"A1", "A2"}, {"pop.a1.test", "pop.a2.test"}, {"alice", "bob"}, {"pw1", ""}, option);
    runSettings(m, [&](Driver& d) {
        if (!secretService) {
            auto* note = d.w<QLabel>(QStringLiteral("Label_8"));
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return note->text().startsWith("No keyring answers: "); }, 15000));
            EXPECT_FALSE(d.w<QCheckBox>(QStringLiteral("Check_6"))->isEnabled());
            EXPECT_TRUE(note->toolTip().contains("Passwords stay scrambled in the file."));
        }
        EXPECT_EQ(save(d), QString());
    });
    EXPECT_EQ(withoutStamp(readFile(m.CINIFILE)), seedsFile(dir.file("seed.ini"), onOff(option)));
    if (service) {
        EXPECT_EQ(service->lookup("alice@pop.a1.test"), std::nullopt);
    }
}

TEST_F(KeyringTest, OffKeepsTheSeedsStorageExactly) {
    seedsStorageKept(true, false);
}

TEST_F(KeyringTest, WithoutASecretServiceTheSeedsStorageStaysAndTheDialogSaysWhy) {
    seedsStorageKept(false, true);
}

TEST_F(KeyringTest, ALockedKeyringLeavesThePasswordScrambledAndTheDialogSaysSo) {
    keyringOnOwnBus(true, false);
    seed({"A1"}, {"pop.a1.test"}, {"alice"}, {"pw1"});
    runSettings(m, [&](Driver& d) {
        const QString said = save(d);
        EXPECT_TRUE(said.contains("did not take these passwords")) << said.toStdString();
        EXPECT_TRUE(said.contains("\nA1: ")) << said.toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !d.d->isVisible(); }, 5000));
    });
    EXPECT_EQ(key("1/16", "Password"), passwordToStored("pw1", m.CCRYPTKEY));
    EXPECT_EQ(key("1/16", "PasswordIn"), "");
}

TEST_F(KeyringTest, APasswordThatCannotBeReadBackToMoveStopsTheSave) {
    keyringOnOwnBus();
    seed({"A1"}, {"pop.a1.test"}, {"alice"}, {""});
    ASSERT_TRUE(service->store("alice@pop.a1.test", "pw1"));
    WRITEINI("1/16", "PasswordIn", "keyring", m.CINIFILE);
    m.RIGHTMENU();
    const std::string before = readFile(m.CINIFILE);
    service->lock();
    runSettings(m, [&](Driver& d) {
        const QString said = save(d, false);
        EXPECT_TRUE(
            said.startsWith("The password of A1 could not be read from the desktop's "
                            "keyring (keyring locked)"))
            << said.toStdString();
        EXPECT_TRUE(d.d->isVisible());  // with the edits
        d.cancel();
    });
    EXPECT_EQ(readFile(m.CINIFILE), before);
}

}  // namespace
}  // namespace tallyhawk::test
