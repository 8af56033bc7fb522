// The mail program the new-mail popup opens: a set command, else the desktop's handler for
// mailto: as xdg-mime finds it, from a desktop entry of the test's own.
#include "ui/mail_program.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <optional>

#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

TEST(DesktopExec, StartsTheEntrysCommandWithoutAFileOrUrl) {
    const struct {
        const char* exec;
        QStringList argv;
    } cases[] = {
        {"mail %u", {"mail"}},
        {"\"/opt/My Mail/mail\" --compose %U", {"/opt/My Mail/mail", "--compose"}},
        {"mail --class=%c %i %f", {"mail", "--class=Mail", "--icon", "mail-icon"}},
        // In the file a quote inside quotes is written \\" (the value's own escape first).
        {"sh -c \"echo \\\\\"100%%\\\\\" > out\"", {"sh", "-c", "echo \"100%\" > out"}},
        {"mail\\sbox  -x", {"mail", "box", "-x"}},  // \s is a blank of the value
        {"\"unclosed", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopExec(QString::fromUtf8(c.exec), "Mail", "mail-icon", "/a/mail.desktop"),
                  c.argv)
            << c.exec;
    }
}

// A desktop of the test's own: its data and configuration directories, nothing from the system.
class MailProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                 "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
            saved_.push_back({name, qEnvironmentVariableIsSet(name)
                                        ? std::optional<QByteArray>(qgetenv(name))
                                        : std::nullopt});
            qunsetenv(name);
        }
        qputenv("XDG_DATA_HOME", dir.file("data").c_str());
        qputenv("XDG_CONFIG_HOME", dir.file("config").c_str());
        qputenv("XDG_DATA_DIRS", dir.file("none").c_str());
        qputenv("XDG_CONFIG_DIRS", dir.file("none").c_str());
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                qputenv(name, *value);
            } else {
                qunsetenv(name);
            }
        }
    }

    // A mail program that writes how many arguments it got, and the desktop's mailto: handler
    // pointing at its entry.
    void installHandler() {
        const std::string script = dir.file("mail.sh");
        writeFile(script, "#!/bin/sh\necho \"$#\" > \"" + started() + "\"\n");
        QFile::setPermissions(QString::fromStdString(script), QFileDevice::ReadOwner |
                                                                  QFileDevice::WriteOwner |
                                                                  QFileDevice::ExeOwner);
        std::filesystem::create_directories(dir.file("data/applications"));
        std::filesystem::create_directories(dir.file("config"));
        writeFile(dir.file("data/applications/testmail.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Test Mail\nExec=" + script + " %u\n");
        writeFile(dir.file("config/mimeapps.list"),
                  "[Default Applications]\nx-scheme-handler/mailto=testmail.desktop\n");
    }
    std::string started() const { return dir.file("started"); }

    // What find tells, handling events until it does.
    static std::optional<bool> found(MailProgram& program) {
        std::optional<bool> answer;
        QEventLoop loop;
        QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
        program.find([&](bool there) {
            answer = there;
            loop.quit();
        });
        if (!answer) {
            loop.exec();
        }
        return answer;
    }

    static bool appears(const std::string& path) {
        QElapsedTimer clock;
        clock.start();
        while (!QFileInfo::exists(QString::fromStdString(path)) && clock.elapsed() < 5000) {
            QEventLoop().processEvents(QEventLoop::AllEvents, 50);
        }
        return QFileInfo::exists(QString::fromStdString(path));
    }

    TempDir dir;

  private:
    std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

TEST_F(MailProgramTest, TheDesktopsMailtoHandlerStartsWithoutAMessage) {
    installHandler();
    MailProgram program([] { return QString(); });
    EXPECT_EQ(found(program), true);
    EXPECT_TRUE(program.start());
    ASSERT_TRUE(appears(started()));
    EXPECT_EQ(readFile(started()), "0\n");  // no mailto: URL handed over
}

TEST_F(MailProgramTest, ASetCommandComesFirst) {
    installHandler();
    const std::string mine = dir.file("mine");
    MailProgram program([&] { return QString::fromStdString("touch '" + mine + "'"); });
    EXPECT_EQ(found(program), true);
    EXPECT_TRUE(program.start());
    EXPECT_TRUE(appears(mine));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(started())));
}

TEST_F(MailProgramTest, WithoutEitherThereIsNothingToStart) {
    MailProgram program([] { return QStringLiteral("   "); });
    EXPECT_EQ(found(program), false);
    EXPECT_FALSE(program.start());
}

}  // namespace
}  // namespace tallyhawk::test
