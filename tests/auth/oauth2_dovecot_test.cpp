// Signing in and logging in with the tokens from end to end: the local authorization server
// signs the tokens with the test's key, and Dovecot's oauth2 passdb checks them with that key
// (introspection_mode = local), over IMAPS and POP3S, with OAUTHBEARER and XOAUTH2.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "auth/access_tokens.h"
#include "auth/sign_in.h"
#include "dovecot_fixture.h"
#include "mail/visit.h"
#include "net/socket_api.h"
#include "net/tls.h"
#include "oauth2_client.h"
#include "oauth2_server.h"
#include "temp_dir.h"
#include "test_certificates.h"

namespace tallyhawk {
namespace {

using namespace std::chrono_literals;

class OAuthDovecot : public ::testing::Test {
  protected:
    void SetUp() override {
        SOCKETINIT();
        setTrustAnchorsForTesting(test::testCertificates().caFile);
    }
    void TearDown() override { setTrustAnchorsForTesting(""); }

    OAuthClient client() const { return test::customClientOf(auth_); }

    test::DovecotServer::Tls tls(const std::string& mechanisms = "xoauth2 oauthbearer") const {
        const test::TestCertificates& certs = test::testCertificates();
        test::DovecotServer::Tls t{certs.good, certs.keyFile};
        t.oauth2Key = auth_.publicKeyFile();
        t.oauth2Kid = auth_.kid();
        t.oauth2Mechanisms = mechanisms;
        return t;
    }

    // Signs in with the scripted browser; the tokens as the program keeps them.
    std::unique_ptr<AccessTokens> signIn() {
        SignIn s(client(), "alice");
        std::string why;
        EXPECT_TRUE(s.start(&why)) << why;
        auto browser =
            std::async(std::launch::async, [&] { return test::followInBrowser(s.pageUrl()); });
        SignInResult r = s.finish(30'000);
        browser.get();
        EXPECT_EQ(r.outcome, SignInResult::Outcome::SignedIn) << r.reason;
        auto tokens = std::make_unique<AccessTokens>(client(), SecretText());
        tokens->signedIn(r.refreshToken, r.accessToken, r.expiresIn);
        return tokens;
    }

    // One visit of the server as the pass makes it; its result.
    VisitResult visit(const std::string& server, BearerTokens& tokens) {
        MailboxVisit v;
        if (v.connect(server) && v.signIn("alice", tokens)) {
            v.list();
        }
        v.close();
        return v.result();
    }

    test::OAuthServer auth_{"alice"};
};

TEST_F(OAuthDovecot, SignsInAndCountsOverImapsAndPop3sWithEitherMechanism) {
    for (const std::string mechanisms : {"xoauth2 oauthbearer", "xoauth2"}) {
        test::DovecotServer dovecot({{"alice", "not-this-one", 3}}, tls(mechanisms));
        auto tokens = signIn();
        for (const std::string& server :
             {"imaps://127.0.0.1:" + std::to_string(dovecot.imapsPort()),
              "pop3s://127.0.0.1:" + std::to_string(dovecot.tlsPort())}) {
            const VisitResult r = visit(server, *tokens);
            EXPECT_EQ(r.outcome, VisitResult::Outcome::Ok) << server << ": " << r.reason;
            EXPECT_EQ(r.listing.messages, 3u) << server;
        }
        EXPECT_EQ(dovecot.logins(), 2) << mechanisms;
        const std::string log = test::readFile(dovecot.dir() + "/dovecot.log");
        const std::string method =
            mechanisms == "xoauth2" ? "method=XOAUTH2" : "method=OAUTHBEARER";
        EXPECT_NE(log.find("imap-login: Info: Login: user=<alice>, " + method), std::string::npos)
            << log;
        EXPECT_NE(log.find("pop3-login: Info: Login: user=<alice>, " + method), std::string::npos)
            << log;
    }
    EXPECT_EQ(auth_.stats().refresh, 0);  // the tokens of the sign-in lasted
}

TEST_F(OAuthDovecot, AnExpiredTokenIsRenewedAndARevokedOneNeedsASignIn) {
    test::DovecotServer dovecot({{"alice", "not-this-one", 2}}, tls());
    const std::string imaps = "imaps://127.0.0.1:" + std::to_string(dovecot.imapsPort());
    auth_.setTokenLifetime(2);
    SignIn s(client());
    ASSERT_TRUE(s.start());
    auto browser = std::async(std::launch::async, [&] { return test::followInBrowser(s.pageUrl()); });
    SignInResult signedIn = s.finish(30'000);
    browser.get();
    ASSERT_EQ(signedIn.outcome, SignInResult::Outcome::SignedIn);
    auth_.setTokenLifetime(3600);
    // Held as if good for an hour, it runs out at the server first: refused, renewed, taken.
    AccessTokens tokens(client(), SecretText());
    tokens.signedIn(signedIn.refreshToken, signedIn.accessToken, 3600);
    std::this_thread::sleep_for(3s);
    VisitResult r = visit(imaps, tokens);
    EXPECT_EQ(r.outcome, VisitResult::Outcome::Ok) << r.reason;
    EXPECT_EQ(r.listing.messages, 2u);
    EXPECT_EQ(auth_.stats().refresh, 1);

    // Revoked, and the access token run out at the server while it looks good here: refused,
    // and the one renewal refused too.
    auth_.setTokenLifetime(2);
    const AccessTokens::Grant shortLived = tokens.grant(true);
    ASSERT_EQ(shortLived.outcome, AccessTokens::Grant::Outcome::Ok);
    auth_.revokeAll();
    AccessTokens stale(client(), SecretText());
    stale.signedIn(signedIn.refreshToken, shortLived.token, 3600);
    std::this_thread::sleep_for(3s);
    const int refreshes = auth_.stats().refresh;
    r = visit(imaps, stale);
    EXPECT_EQ(r.outcome, VisitResult::Outcome::Failed);
    EXPECT_TRUE(r.signInNeeded);
    EXPECT_EQ(r.reason, "sign-in needed");
    EXPECT_TRUE(stale.signInNeeded());
    EXPECT_EQ(auth_.stats().refresh, refreshes + 1);
    const int logins = dovecot.logins();
    r = visit(imaps, stale);  // later passes ask nobody
    EXPECT_TRUE(r.signInNeeded);
    EXPECT_EQ(dovecot.logins(), logins);
    EXPECT_EQ(auth_.stats().refresh, refreshes + 1);
}

TEST_F(OAuthDovecot, APlainServerIsRefusedBeforeAuthenticate) {
    test::DovecotServer dovecot({{"alice", "not-this-one", 1}}, tls());
    auto tokens = signIn();
    for (const std::string& server : {"imap://127.0.0.1:" + std::to_string(dovecot.imapPort()),
                                      "pop3://127.0.0.1:" + std::to_string(dovecot.port())}) {
        const VisitResult r = visit(server, *tokens);
        EXPECT_EQ(r.outcome, VisitResult::Outcome::Failed) << server;
        EXPECT_EQ(r.connectFailure, ConnectFailure::TlsRequired) << server;
        EXPECT_EQ(r.reason, "the sign-in's token is never sent without TLS") << server;
    }
    const std::string log = test::readFile(dovecot.dir() + "/dovecot.log");
    EXPECT_EQ(log.find("XOAUTH2"), std::string::npos);
    EXPECT_EQ(log.find("OAUTHBEARER"), std::string::npos);
    EXPECT_EQ(dovecot.logins(), 0);
}

}  // namespace
}  // namespace tallyhawk
