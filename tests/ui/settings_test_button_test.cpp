// The settings dialog's "&Test" against a real Dovecot, plain and over TLS with certificates
// of its own: what the dialog shows, the offer to trust a certificate, and what a pass then
// accepts. The dialog's values are tested as they stand; nothing is written until Save.
#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "black_hole.h"
#include "check/check.h"
#include "check_fakes.h"
#include "pass_wait.h"
#include "config/config.h"
#include "dovecot_fixture.h"
#include "net/socket_api.h"
#include "settings_driver.h"
#include "temp_dir.h"
#include "test_certificates.h"

namespace tallyhawk::test {
namespace {

// What the offer to trust a certificate showed, and how it was answered.
struct Offer {
    bool trust = false;
    int shown = 0;
    QString text;
};

class TestButton : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SOCKETINIT();
        const std::vector<DovecotServer::User> users = {{"three", "pw3", 3}};
        const TestCertificates& c = testCertificates();
        plain = new DovecotServer(users);
        selfSigned = new DovecotServer(users, DovecotServer::Tls{c.selfSigned, c.keyFile});
    }
    static void TearDownTestSuite() {
        delete plain;
        delete selfSigned;
    }
    void SetUp() override {
        m.CINIFILE = dir.file("tallyhawk.ini");
        m.tray = &tray;
        m.log = [](const std::string&) {};
    }

    void seed(const std::string& server, const std::string& pin = "") {
        Account a{"Home", server, "three", "pw3", true};
        a.certPin = pin;
        ASSERT_TRUE(SAVECONFIG(m, AccountList{a}, "", 3, false));
    }

    // Presses "&Test" and returns what the dialog shows once the test is done; an offer to
    // trust a certificate meanwhile is answered as offer says (refused without one).
    static QString test(Driver& d, Offer* offer = nullptr) {
        Offer none;
        Offer& o = offer ? *offer : none;
        QTimer answer;
        answer.setInterval(20);
        QObject::connect(&answer, &QTimer::timeout, [&o] {
            auto* box = visibleTop<QMessageBox>(QStringLiteral("Form_Trust"));
            if (!box) {
                return;
            }
            ++o.shown;
            o.text = box->text();
            if (o.trust) {
                box->findChild<QPushButton*>(QStringLiteral("Trust"))->click();
            } else {
                box->reject();
            }
        });
        answer.start();
        auto* note = d.w<QLabel>(QStringLiteral("Label_7"));
        auto* button = d.w<QPushButton>(QStringLiteral("Button_7"));
        button->click();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return button->text() == "&Test" && note->text() != "Testing..."; }, 40000));
        return note->text();
    }

    std::string imaps(const DovecotServer& s) const {
        return "imaps://127.0.0.1:" + std::to_string(s.imapsPort());
    }

    static DovecotServer* plain;
    static DovecotServer* selfSigned;
    TempDir dir;
    MainModule m;
    RecordingTray tray;
};
DovecotServer* TestButton::plain = nullptr;
DovecotServer* TestButton::selfSigned = nullptr;

TEST_F(TestButton, ShowsWhatTheUnsavedValuesFindAndWritesNothing) {
    seed(plain->hostPort());
    m.RIGHTMENU();
    const std::string before = readFile(m.CINIFILE);
    const int logins = plain->logins();
    Driver d = runSettings(m, [&](Driver& d) {
        d.notes["good"] = test(d);
        d.type(1, QString::fromStdString(plain->imapServer()));
        d.notes["imap"] = test(d);
        d.type(3, "wrong");  // typed, never saved
        d.notes["wrong"] = test(d);
        d.cancel();
    });
    EXPECT_EQ(d.notes["good"], "3 messages waiting");
    EXPECT_EQ(d.notes["imap"], "3 messages waiting");
    EXPECT_TRUE(d.notes["wrong"].startsWith("Bad login: ")) << d.notes["wrong"].toStdString();
    EXPECT_EQ(plain->logins(), logins + 2);
    EXPECT_EQ(readFile(m.CINIFILE), before);
    EXPECT_TRUE(tray.events.empty());  // a test is no pass
}

TEST_F(TestButton, SelfSignedCertificateIsOfferedTrustedAndThenAccepted) {
    const std::string server = imaps(*selfSigned);
    const std::string fingerprint = fingerprintOf(testCertificates().selfSigned);
    ASSERT_EQ(fingerprint.size(), 95u);
    seed(server);
    m.RIGHTMENU();
    runPass(m);
    EXPECT_EQ(eventsOf(tray, "tip:").back(),
              "Tallyhawk: Home: bad certificate from " + server + " (certificate not trusted)");

    Offer refused;
    Offer trusted;
    trusted.trust = true;
    Driver d = runSettings(m, [&](Driver& d) {
        d.notes["refused"] = test(d, &refused);
        d.notes["trusted"] = test(d, &trusted);
        d.save();
    });
    EXPECT_EQ(d.notes["refused"], "Bad certificate: certificate not trusted");
    EXPECT_EQ(refused.shown, 1);
    const QString offer = refused.text;
    for (const std::string& part :
         {std::string("The certificate of ") + server + " is not trusted by this system.",
          std::string("\nSubject: CN=localhost\n"), std::string("\nIssuer: CN=localhost\n"),
          std::string("\nValid: "), "\nSHA-256: " + fingerprint + "\n"}) {
        EXPECT_NE(offer.indexOf(QString::fromStdString(part)), -1) << part << "\nin\n"
                                                                   << offer.toStdString();
    }
    // Trusted, the test runs again with the pin and gets in.
    EXPECT_EQ(trusted.shown, 1);
    EXPECT_EQ(d.notes["trusted"], "3 messages waiting");
    EXPECT_EQ(GETINI("1/16", "CertPin", "", m.CINIFILE), fingerprint);

    tray.events.clear();
    runPass(m);
    EXPECT_EQ(eventsOf(tray, "tip:").back(), "Home: 3");
}

// A pin for another certificate than the server shows: refused by the pass and by Test, which
// offers the new one, saying it is not the one trusted before.
TEST_F(TestButton, ChangedCertificateIsRefused) {
    const std::string server = imaps(*selfSigned);
    seed(server, fingerprintOf(testCertificates().selfSigned2));
    m.RIGHTMENU();
    runPass(m);
    EXPECT_EQ(eventsOf(tray, "tip:").back(),
              "Tallyhawk: Home: bad certificate from " + server + " (certificate changed)");
    const std::string before = readFile(m.CINIFILE);
    Offer refused;
    Driver d = runSettings(m, [&](Driver& d) {
        d.notes["changed"] = test(d, &refused);
        d.cancel();
    });
    EXPECT_EQ(d.notes["changed"], "Bad certificate: certificate changed");
    EXPECT_EQ(refused.shown, 1);
    EXPECT_NE(refused.text.indexOf("is not the one trusted before for this account"), -1)
        << refused.text.toStdString();
    EXPECT_EQ(readFile(m.CINIFILE), before);
}

// A server that never answers: the dialog goes on working, and the test ends within its bound.
TEST_F(TestButton, SilentServerNeitherFreezesTheDialogNorOutlastsTheBound) {
    SocketBounds bounds;
    bounds.connectPerAddressMs = 600;
    bounds.visitMs = 1000;
    setSocketBoundsForTesting(bounds);
    BlackHole hole;
    seed(hole.hostPort());
    m.RIGHTMENU();
    Driver d = runSettings(m, [&](Driver& d) {
        QElapsedTimer clock;
        clock.start();
        d.w<QPushButton>("Button_7")->click();
        d.notes["during"] = d.w<QLabel>("Label_7")->text();
        d.type(4, "Typed meanwhile");  // the dialog answers while the test waits
        d.notes["typed"] = d.text(4)->text();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return d.w<QLabel>("Label_7")->text() != "Testing..."; }, 10000));
        d.notes["after"] = d.w<QLabel>("Label_7")->text();
        d.notes["ms"] = QString::number(clock.elapsed());
        d.cancel();
    });
    setSocketBoundsForTesting({});
    EXPECT_EQ(d.notes["during"], "Testing...");
    EXPECT_EQ(d.notes["typed"], "Typed meanwhile");
    EXPECT_EQ(d.notes["after"], "Bad connect: no answer in 600 ms");
    EXPECT_LT(d.notes["ms"].toInt(), 3000);
}

}  // namespace
}  // namespace tallyhawk::test
