// The sign-in from end to end against a local authorization server (PKCE enforced, tokens
// signed with a key of the test) with a scripted browser that follows the redirect, and the
// access token's renewal with the refresh token.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "auth/access_tokens.h"
#include "auth/pkce.h"
#include "auth/sign_in.h"
#include "auth/token_endpoint.h"
#include "net/socket_api.h"
#include "net/tls.h"
#include "oauth2_server.h"
#include "test_certificates.h"

namespace tallyhawk {
namespace {

using namespace std::chrono_literals;
using test::followInBrowser;
using test::OAuthServer;

class SignInTest : public ::testing::Test {
  protected:
    void SetUp() override { setTrustAnchorsForTesting(test::testCertificates().caFile); }
    void TearDown() override { setTrustAnchorsForTesting(""); }

    OAuthClient client(const OAuthServer& server) const {
        OAuthClient c;
        c.provider = *oauthProvider("custom");
        c.provider.authorizeUrl = server.authorizeUrl();
        c.provider.tokenUrl = server.tokenUrl();
        c.provider.scopes = {"mail", "offline_access"};
        c.clientId = server.clientId();
        return c;
    }

    // Runs the sign-in with the scripted browser opening its page; the browser's last status.
    SignInResult signIn(SignIn& s, int* browserStatus = nullptr) {
        std::string why;
        EXPECT_TRUE(s.start(&why)) << why;
        auto browser = std::async(std::launch::async, [&] { return followInBrowser(s.pageUrl()); });
        SignInResult r = s.finish(30'000);
        const int status = browser.get();
        if (browserStatus) {
            *browserStatus = status;
        }
        return r;
    }

    OAuthServer server_;
};

// The JWT's header, decoded.
std::string jwtHeader(const std::string& token) {
    const std::string part = token.substr(0, token.find('.'));
    std::string out;
    int bits = 0;
    unsigned v = 0;
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (char c : part) {
        v = v << 6 | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(v >> bits & 0xFF);
        }
    }
    return out;
}

TEST_F(SignInTest, SignsInWithPkceAndTheLoopbackRedirect) {
    SignIn s(client(server_), "user@example.test");
    std::string why;
    ASSERT_TRUE(s.start(&why)) << why;
    const std::string page = s.pageUrl();
    EXPECT_EQ(page.rfind(server_.authorizeUrl() + "?response_type=code&", 0), 0u) << page;
    EXPECT_NE(page.find("&code_challenge_method=S256"), std::string::npos);
    EXPECT_NE(page.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    EXPECT_NE(page.find("&login_hint=user%40example.test"), std::string::npos);
    EXPECT_NE(page.find("&scope=mail%20offline_access"), std::string::npos);

    auto browser = std::async(std::launch::async, [&] { return followInBrowser(page); });
    const SignInResult r = s.finish(30'000);
    EXPECT_EQ(browser.get(), 200);  // the page the loopback listener answers with
    ASSERT_EQ(r.outcome, SignInResult::Outcome::SignedIn) << r.reason;
    EXPECT_FALSE(r.refreshToken.empty());
    EXPECT_EQ(r.expiresIn, 3600);
    EXPECT_NE(jwtHeader(r.accessToken.str()).find("\"kid\":\"" + server_.kid() + "\""),
              std::string::npos);
    const auto stats = server_.stats();
    EXPECT_EQ(stats.code, 1);
    EXPECT_EQ(stats.refused, 0);
}

TEST_F(SignInTest, AnAnswerWithoutTheSignInsStateChangesNothing) {
    SignIn s(client(server_));
    ASSERT_TRUE(s.start());
    auto finished = std::async(std::launch::async, [&] { return s.finish(30'000); });
    const std::string back = s.redirectUri();
    EXPECT_EQ(followInBrowser(back + "?code=stolen&state=guessed"), 400);
    EXPECT_EQ(followInBrowser(back + "?code=stolen"), 400);
    EXPECT_EQ(followInBrowser(back + "favicon.ico"), 404);
    EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout);  // still waiting
    EXPECT_EQ(followInBrowser(s.pageUrl()), 200);
    EXPECT_EQ(finished.get().outcome, SignInResult::Outcome::SignedIn);
    EXPECT_EQ(server_.stats().code, 1);  // only the right code was traded
}

TEST_F(SignInTest, TimedOutOrAbandonedTradesNothing) {
    {
        SignIn s(client(server_));
        ASSERT_TRUE(s.start());
        const SignInResult r = s.finish(300);
        EXPECT_EQ(r.outcome, SignInResult::Outcome::TimedOut);
        EXPECT_TRUE(r.refreshToken.empty());
        EXPECT_TRUE(r.accessToken.empty());
    }
    {
        SignIn s(client(server_));
        ASSERT_TRUE(s.start());
        const auto began = std::chrono::steady_clock::now();
        std::thread user([&] {
            std::this_thread::sleep_for(200ms);
            s.abandon();
        });
        const SignInResult r = s.finish();  // the full five minutes
        user.join();
        EXPECT_EQ(r.outcome, SignInResult::Outcome::Abandoned);
        EXPECT_TRUE(r.refreshToken.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        // The listener is gone with the sign-in: a late browser reaches nothing.
        EXPECT_EQ(followInBrowser(s.redirectUri() + "?code=x"), 0);
    }
    EXPECT_EQ(server_.stats().code, 0);
}

TEST_F(SignInTest, RefusalsAndBadEndpoints) {
    {  // an unknown client: the provider's page sends the user back with an error
        OAuthClient c = client(server_);
        c.clientId = "someone-else";
        SignIn s(c);
        const SignInResult r = signIn(s);
        EXPECT_EQ(r.outcome, SignInResult::Outcome::Denied);
        EXPECT_EQ(r.reason, "the provider refused the sign-in: unauthorized_client");
    }
    {  // a client secret the endpoint wants and does not get, then gets
        server_.requireSecret("not-so-secret");
        SignIn without(client(server_));
        const SignInResult r = signIn(without);
        EXPECT_EQ(r.outcome, SignInResult::Outcome::Failed);
        EXPECT_EQ(r.reason, "token endpoint refused: invalid_client");
        OAuthClient c = client(server_);
        c.clientSecret = "not-so-secret";
        SignIn with(c);
        EXPECT_EQ(signIn(with).outcome, SignInResult::Outcome::SignedIn);
        server_.requireSecret("");
    }
    {  // a token endpoint whose certificate this machine does not trust
        setTrustAnchorsForTesting("");
        SignIn s(client(server_));
        const SignInResult r = signIn(s);
        EXPECT_EQ(r.outcome, SignInResult::Outcome::Failed);
        EXPECT_NE(r.reason.find("certificate"), std::string::npos) << r.reason;
        setTrustAnchorsForTesting(test::testCertificates().caFile);
    }
    const int tradedSoFar = server_.stats().code;
    {  // addresses that are not https:// are refused before anything is sent
        OAuthClient c = client(server_);
        c.provider.tokenUrl = "http://127.0.0.1:" + std::to_string(server_.port()) + "/token";
        SignIn s(c);
        std::string why;
        EXPECT_FALSE(s.start(&why));
        EXPECT_EQ(why, "the provider's sign-in and token addresses must be https:// addresses");
        EXPECT_EQ(refreshAccess(c, SecretText("x")).reason,
                  "the token endpoint is not an https:// address");
        c = client(server_);
        c.clientId.clear();
        EXPECT_FALSE(SignIn(c).start(&why));
        EXPECT_EQ(why, "no client id is set for this provider");
    }
    EXPECT_EQ(server_.stats().code, tradedSoFar);
}

TEST_F(SignInTest, TheAccessTokenIsRenewedBeforeItRunsOutAndNotAfterARevoke) {
    SignIn s(client(server_));
    SignInResult r = signIn(s);
    ASSERT_EQ(r.outcome, SignInResult::Outcome::SignedIn) << r.reason;
    SecretText stored;
    int told = 0;
    AccessTokens tokens(client(server_), SecretText(), [&](const SecretText& t) {
        stored = t;
        ++told;
    });
    std::int64_t now = 1'000'000;
    tokens.setClockForTesting([&] { return now; });
    const std::string first = r.accessToken.str();
    tokens.signedIn(r.refreshToken, r.accessToken, r.expiresIn);

    auto grant = tokens.grant();
    ASSERT_EQ(grant.outcome, AccessTokens::Grant::Outcome::Ok);
    EXPECT_EQ(grant.token.str(), first);  // still good for an hour: no renewal
    EXPECT_EQ(server_.stats().refresh, 0);

    now += 3600'000 - kRenewBeforeMs + 1;  // within the last minutes of its life
    std::this_thread::sleep_for(1100ms);   // a new token differs in its issue time
    grant = tokens.grant();
    ASSERT_EQ(grant.outcome, AccessTokens::Grant::Outcome::Ok) << grant.reason;
    EXPECT_NE(grant.token.str(), first);
    EXPECT_EQ(server_.stats().refresh, 1);
    EXPECT_FALSE(stored.empty());  // the endpoint handed out a new refresh token: kept
    EXPECT_FALSE(stored == r.refreshToken);

    grant = tokens.grant(true);  // the server refused it: renewed whatever its age
    EXPECT_EQ(grant.outcome, AccessTokens::Grant::Outcome::Ok);
    EXPECT_EQ(server_.stats().refresh, 2);

    server_.revokeAll();
    const int toldBefore = told;
    grant = tokens.grant(true);
    EXPECT_EQ(grant.outcome, AccessTokens::Grant::Outcome::SignInNeeded);
    EXPECT_TRUE(grant.token.empty());
    EXPECT_TRUE(tokens.signInNeeded());
    EXPECT_EQ(told, toldBefore + 1);  // told once, with no token: its item goes
    EXPECT_TRUE(stored.empty());
    grant = tokens.grant(true);  // no more asking: the refresh token is no good
    EXPECT_EQ(grant.outcome, AccessTokens::Grant::Outcome::SignInNeeded);
    EXPECT_EQ(server_.stats().refresh, 3);
    EXPECT_EQ(told, toldBefore + 1);
}

TEST_F(SignInTest, OneRenewalForThreadsThatAskAtOnce) {
    SignIn s(client(server_));
    SignInResult r = signIn(s);
    ASSERT_EQ(r.outcome, SignInResult::Outcome::SignedIn) << r.reason;
    AccessTokens tokens(client(server_), r.refreshToken);  // no access token yet
    std::vector<std::future<AccessTokens::Grant>> asks;
    for (int i = 0; i < 4; ++i) {
        asks.push_back(std::async(std::launch::async, [&] { return tokens.grant(); }));
    }
    for (auto& a : asks) {
        EXPECT_EQ(a.get().outcome, AccessTokens::Grant::Outcome::Ok);
    }
    EXPECT_EQ(server_.stats().refresh, 1);
    EXPECT_EQ(tokens.renewalsForTesting(), 1);
}

}  // namespace
}  // namespace tallyhawk
