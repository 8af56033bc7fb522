// The real program with its password in the desktop's keyring: a Secret Service
// (gnome-keyring-daemon) on the test desktop's own session bus, a real POP3 server.
#include <gtest/gtest.h>
#include <chrono>
#include <string>

#include "config/keyring.h"
#include "installed.h"
#include "secret_service.h"

namespace tallyhawk::test {
namespace {

using namespace std::chrono_literals;

// A file that says the password is in the keyring, and no password in it.
void passwordInKeyring(const Installed& app) {
    WRITEINI("1/16", "Password", "", app.ini);
    WRITEINI("1/16", "PasswordIn", "keyring", app.ini);
}

TEST(KeyringProgram, AFreshStartLogsInWithTheKeyringsPassword) {
    Desktop desk(Desktop::Tray::None);
    SecretService keyring(desk.bus().address());
    DovecotServer server({{"alice", "kr-s3cret", 3}});
    Installed app(server.hostPort(), "", "OFF");
    passwordInKeyring(app);
    ASSERT_TRUE(keyring.store(keyringKey(server.hostPort(), "alice"), "kr-s3cret"));
    Child program({app.exe}, app.env(desk), app.dir.path().string(), -1, app.dir.file("err.log"));
    // The pass right after start-up logs in: the 3 messages are counted.
    ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 20s))
        << readFile(app.dir.file("err.log"));
    EXPECT_FALSE(Desktop::windowTitled("Enter password for alice"));
    EXPECT_EQ(GETINI("1/16", "Password", "", app.ini), "");  // still only in the keyring
    // Through the keyring module, loaded for the pass.
    EXPECT_NE(mappedFiles(program.pid()).find("libtallyhawk-keyring.so"), std::string::npos);
}

TEST(KeyringProgram, ALockedKeyringPromptsAndNeverSendsABlankPassword) {
    Desktop desk(Desktop::Tray::None);
    SecretService keyring(desk.bus().address());
    DovecotServer server({{"alice", "kr-s3cret", 3}});
    Installed app(server.hostPort(), "", "OFF");
    passwordInKeyring(app);
    ASSERT_TRUE(keyring.store(keyringKey(server.hostPort(), "alice"), "kr-s3cret"));
    keyring.lock();
    Child program({app.exe}, app.env(desk), app.dir.path().string(), -1, app.dir.file("err.log"));
    ASSERT_TRUE(waitUntil([] { return Desktop::windowTitled("Enter password for alice"); }, 20s))
        << readFile(app.dir.file("err.log"));
    EXPECT_EQ(server.logins(), 0);  // nothing sent while the prompt waits
    // Given up: no blank password goes to the server, and the pass says why.
    run("xdotool search --name '^Enter password for alice$' windowactivate --sync; sleep 0.3; "
        "xdotool key --clearmodifiers Tab Tab space");
    ASSERT_TRUE(waitUntil(
        [&] {
            return readFile(app.dir.file("err.log")).find("keyring locked") != std::string::npos;
        },
        10s))
        << readFile(app.dir.file("err.log"));
    EXPECT_EQ(server.logins(), 0);
}

}  // namespace
}  // namespace tallyhawk::test
