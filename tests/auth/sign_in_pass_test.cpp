// The check pass for an account that signs in with a provider, against Dovecot's oauth2 passdb
// and the local authorization server: "sign-in needed" before a sign-in and after its refresh
// token was revoked, the mail counted in between, and never a password or its prompt.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "auth/access_tokens.h"
#include "auth/sign_in.h"
#include "dovecot_fixture.h"
#include "net/tls.h"
#include "oauth2_client.h"
#include "oauth2_server.h"
#include "pass_support.h"
#include "pass_wait.h"
#include "test_certificates.h"

namespace tallyhawk::test {
namespace {

using namespace std::chrono_literals;

class SignInPass : public PassTest {
  protected:
    void SetUp() override { setTrustAnchorsForTesting(testCertificates().caFile); }
    void TearDown() override { setTrustAnchorsForTesting(""); }

    OAuthClient client() const { return customClientOf(auth_); }

    OAuthServer auth_{"alice"};
};

TEST_F(SignInPass, SignInNeededThenCountedThenNeededAgainAfterARevoke) {
    const TestCertificates& certs = testCertificates();
    DovecotServer::Tls tls{certs.good, certs.keyFile};
    tls.oauth2Key = auth_.publicKeyFile();
    tls.oauth2Kid = auth_.kid();
    DovecotServer dovecot({{"alice", "not-this-one", 2}}, tls);
    Account work{"Work", dovecot.imapServer("imaps"), "alice", "", true};
    work.auth = "oauth2-custom";
    m.aAccounts = {work};

    runPass(m);  // not signed in yet
    EXPECT_EQ(tray.lastTip, "Tallyhawk: Work: sign-in needed");
    EXPECT_TRUE(prompt.calls.empty());
    EXPECT_EQ(dovecot.logins(), 0);

    SignIn s(client(), "alice");
    ASSERT_TRUE(s.start());
    auto browser = std::async(std::launch::async, [&] { return followInBrowser(s.pageUrl()); });
    auth_.setTokenLifetime(2);  // the next token only lasts a moment
    SignInResult r = s.finish(30'000);
    browser.get();
    ASSERT_EQ(r.outcome, SignInResult::Outcome::SignedIn) << r.reason;
    auto tokens = std::make_shared<AccessTokens>(client(), SecretText());
    // Held as good for an hour while the server sees it run out in 2 s.
    tokens->signedIn(r.refreshToken, r.accessToken, 3600);
    m.check.signIns[{work.server, work.login}] = tokens;
    runPass(m);
    EXPECT_EQ(tray.lastTip, "Work: 2");
    EXPECT_EQ(dovecot.logins(), 1);

    auth_.revokeAll();
    std::this_thread::sleep_for(3s);
    tray.events.clear();
    runPass(m);  // refused, the one renewal refused too; the news not seen yet stays
    EXPECT_EQ(tray.lastTip, "Work: 2\nWork: sign-in needed");
    ASSERT_EQ(tray.states.size(), 1u);
    EXPECT_EQ(tray.states.begin()->second.back(), "sign-in needed");  // the menu's line
    EXPECT_EQ(dovecot.logins(), 1);
    EXPECT_TRUE(prompt.calls.empty());
    EXPECT_EQ(auth_.stats().refresh, 1);
}

}  // namespace
}  // namespace tallyhawk::test
