// The sign-in window against the local authorization server, with the scripted browser in the
// desktop browser's place: it closes by itself once the browser is back, and Cancel abandons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <future>

#include "net/tls.h"
#include "oauth2_client.h"
#include "oauth2_server.h"
#include "test_certificates.h"
#include "ui/sign_in_window.h"

namespace tallyhawk {
namespace {

class SignInWindow : public ::testing::Test {
  protected:
    void SetUp() override { setTrustAnchorsForTesting(test::testCertificates().caFile); }
    void TearDown() override { setTrustAnchorsForTesting(""); }

    OAuthClient client() const {
        OAuthClient c = test::customClientOf(server_);
        c.provider.name = "Example";
        return c;
    }

    test::OAuthServer server_;
};

TEST_F(SignInWindow, ClosesByItselfOnceTheBrowserIsBack) {
    std::future<int> browser;
    QString title;
    QTimer::singleShot(0, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            title = w->windowTitle();
        }
    });
    const SignInResult r = SIGNIN(nullptr, client(), "user", [&](const QUrl& url) {
        browser = std::async(std::launch::async, [u = url.toEncoded().toStdString()] {
            return test::followInBrowser(u);
        });
        return true;
    });
    EXPECT_EQ(browser.get(), 200);
    EXPECT_EQ(r.outcome, SignInResult::Outcome::SignedIn) << r.reason;
    EXPECT_FALSE(r.refreshToken.empty());
    EXPECT_EQ(title, "Sign in to Example");
    EXPECT_EQ(server_.stats().code, 1);
}

TEST_F(SignInWindow, CancelOrNoBrowserSignsNothingIn) {
    QTimer::singleShot(200, [] {
        auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(w->objectName(), "Form_SignIn");
        w->findChild<QPushButton*>("Button_1")->click();
    });
    SignInResult r = SIGNIN(nullptr, client(), "", [](const QUrl&) { return true; });
    EXPECT_EQ(r.outcome, SignInResult::Outcome::Abandoned);
    EXPECT_TRUE(r.refreshToken.empty());

    r = SIGNIN(nullptr, client(), "", [](const QUrl&) { return false; });
    EXPECT_EQ(r.outcome, SignInResult::Outcome::Failed);
    EXPECT_EQ(r.reason, "no browser could be opened");

    OAuthClient none = client();
    none.clientId.clear();
    r = SIGNIN(nullptr, none, "", [](const QUrl&) {
        ADD_FAILURE() << "no page to open";
        return true;
    });
    EXPECT_EQ(r.reason, "no client id is set for this provider");
    EXPECT_EQ(server_.stats().code, 0);
}

}  // namespace
}  // namespace tallyhawk
