// Logging in with an OAuth2 token, byte by byte against scripted servers behind TLS: IMAP
// AUTHENTICATE and POP3 AUTH with OAUTHBEARER and XOAUTH2, with and without an initial
// response, the server's error challenge and its answer, a refusal, the one renewal a visit
// makes, and no token ever sent over a plain connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "fake_pop3_server.h"
#include "mail/imap.h"
#include "mail/pop3.h"
#include "mail/sasl_bearer.h"
#include "mail/visit.h"
#include "net/socket_api.h"
#include "net/tls.h"
#include "test_certificates.h"
#include "tls_front.h"

namespace tallyhawk {
namespace {

using S = test::FakePop3Server;

const std::string kToken = "eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJl";
const std::string kFresh = "eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiJuZXcifQ.c2lnbmF0dXJl";
// The server's error challenge: {"status":"invalid_token","scope":"mail"}
const std::string kError = base64(R"({"status":"invalid_token","scope":"mail"})");

std::string oauthBearer(const std::string& user, const std::string& token) {
    return base64("n,a=" + user + ",\x01" + "auth=Bearer " + token + "\x01\x01");
}
std::string xoauth2(const std::string& user, const std::string& token) {
    return base64("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

class SaslTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SOCKETINIT();
        setTrustAnchorsForTesting(test::testCertificates().caFile);
    }
    void TearDown() override { setTrustAnchorsForTesting(""); }
};

TEST(BearerResponses, TheMechanismsTexts) {
    EXPECT_EQ(bearerResponse(BearerMechanism::OAuthBearer, "a,b=c@x", SecretText("t0k")).str(),
              std::string("n,a=a=2Cb=3Dc@x,\x01" "auth=Bearer t0k\x01\x01"));
    EXPECT_EQ(bearerResponse(BearerMechanism::XOAuth2, "u@x", SecretText("t0k")).str(),
              std::string("user=u@x\x01" "auth=Bearer t0k\x01\x01"));
    EXPECT_EQ(chooseBearer(true, true), BearerMechanism::OAuthBearer);
    EXPECT_EQ(chooseBearer(false, true), BearerMechanism::XOAuth2);
    EXPECT_EQ(chooseBearer(false, false), BearerMechanism::None);
    EXPECT_FALSE(bearerSendable("u\x01", SecretText("t")));
    EXPECT_FALSE(bearerSendable("u", SecretText("t\x01" "auth=x")));
    EXPECT_FALSE(bearerSendable("u", SecretText("")));
    EXPECT_EQ(bearerErrorStatus(kError), "invalid_token");
    EXPECT_EQ(bearerErrorStatus(base64(R"({"status":"401","schemes":"bearer"})")), "401");
    EXPECT_EQ(bearerErrorStatus("not base64!"), "");
    EXPECT_EQ(bearerErrorStatus(base64(R"({"status":"a b"})")), "");
}

TEST_F(SaslTest, ImapAuthenticateExchanges) {
    struct Case {
        const char* what;
        std::string capabilities;
        std::vector<S::Step> afterGreeting;
        std::string clientSent;  // after the greeting, up to LOGOUT
        LoginResult result;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"OAUTHBEARER with its initial response in the command",
         "IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=XOAUTH2 AUTH=OAUTHBEARER",
         {S::readLine(), S::send("A1 OK logged in\r\n")},
         "A1 AUTHENTICATE OAUTHBEARER " + oauthBearer("user@example.test", kToken) + "\r\n",
         LoginResult::Ok,
         ""},
        {"XOAUTH2 after the server's go-ahead",
         "IMAP4rev1 AUTH=XOAUTH2",
         {S::readLine(), S::send("+ \r\n"), S::readLine(), S::send("A1 OK logged in\r\n")},
         "A1 AUTHENTICATE XOAUTH2\r\n" + xoauth2("user@example.test", kToken) + "\r\n",
         LoginResult::Ok,
         ""},
        {"OAUTHBEARER's error challenge answered with ^A, then NO",
         "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
         {S::readLine(), S::send("+ " + kError + "\r\n"), S::readLine(),
          S::send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
         "A1 AUTHENTICATE OAUTHBEARER " + oauthBearer("user@example.test", kToken) +
             "\r\nAQ==\r\n",
         LoginResult::Refused,
         "token refused (invalid_token): Authentication failed."},
        {"XOAUTH2's error challenge answered with an empty line",
         "IMAP4rev1 SASL-IR AUTH=XOAUTH2",
         {S::readLine(), S::send("+ " + kError + "\r\n"), S::readLine(),
          S::send("A1 NO invalid credentials\r\n")},
         "A1 AUTHENTICATE XOAUTH2 " + xoauth2("user@example.test", kToken) + "\r\n\r\n",
         LoginResult::Refused,
         "token refused (invalid_token): invalid credentials"},
        {"refused at once, the token never sent",
         "IMAP4rev1 AUTH=XOAUTH2",
         {S::readLine(), S::send("A1 NO not for you\r\n")},
         "A1 AUTHENTICATE XOAUTH2\r\n",
         LoginResult::Refused,
         "sign-in refused: not for you"},
        {"no mechanism for tokens: nothing sent",
         "IMAP4rev1 SASL-IR AUTH=PLAIN",
         {},
         "",
         LoginResult::Refused,
         "server offers no OAuth2 sign-in (AUTH=OAUTHBEARER or AUTH=XOAUTH2)"},
    };
    for (const Case& c : cases) {
        std::vector<S::Step> script = {S::send("* OK [CAPABILITY " + c.capabilities + "] hi\r\n")};
        script.insert(script.end(), c.afterGreeting.begin(), c.afterGreeting.end());
        S server(script);
        test::TlsFront front(server.port());
        TIMAP imap;
        ASSERT_TRUE(imap.Connect("imaps://" + front.hostPort())) << c.what << imap.reason();
        EXPECT_EQ(imap.Authenticate("user@example.test", SecretText(kToken)), c.result) << c.what;
        EXPECT_EQ(imap.reason(), c.reason) << c.what;
        imap.oSocket.Close();  // no LOGOUT: the bytes are the exchange's alone
        EXPECT_EQ(server.received(), c.clientSent) << c.what;
        EXPECT_EQ(imap.reason().find(kToken), std::string::npos);
    }
}

TEST_F(SaslTest, Pop3AuthExchanges) {
    const std::string capa = "+OK\r\nUSER\r\nSASL PLAIN XOAUTH2 OAUTHBEARER\r\nUIDL\r\n.\r\n";
    const std::string shortToken = "abc";
    struct Case {
        const char* what;
        std::string token;
        std::vector<S::Step> script;
        std::string clientSent;
        LoginResult result;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a response too long for the command line waits for the +",
         kToken + std::string(200, 'x'),
         {S::readLine(), S::send(capa), S::readLine(), S::send("+ \r\n"), S::readLine(),
          S::send("+OK welcome\r\n")},
         "CAPA\r\nAUTH OAUTHBEARER\r\n" +
             oauthBearer("user@example.test", kToken + std::string(200, 'x')) + "\r\n",
         LoginResult::Ok,
         ""},
        {"a short one goes in the command",
         shortToken,
         {S::readLine(), S::send(capa), S::readLine(), S::send("+OK welcome\r\n")},
         "CAPA\r\nAUTH OAUTHBEARER " + oauthBearer("user@example.test", shortToken) + "\r\n",
         LoginResult::Ok,
         ""},
        {"XOAUTH2 alone, its error challenge and -ERR",
         shortToken,
         {S::readLine(), S::send("+OK\r\nSASL XOAUTH2\r\n.\r\n"), S::readLine(),
          S::send("+ " + kError + "\r\n"), S::readLine(), S::send("-ERR [AUTH] no\r\n")},
         "CAPA\r\nAUTH XOAUTH2 " + xoauth2("user@example.test", shortToken) + "\r\n\r\n",
         LoginResult::Refused,
         "token refused (invalid_token): [AUTH] no"},
        {"no SASL line: nothing sent but CAPA",
         shortToken,
         {S::readLine(), S::send("+OK\r\nUSER\r\n.\r\n")},
         "CAPA\r\n",
         LoginResult::Refused,
         "server offers no OAuth2 sign-in (SASL OAUTHBEARER or XOAUTH2)"},
    };
    for (const Case& c : cases) {
        std::vector<S::Step> script = {S::send("+OK ready\r\n")};
        script.insert(script.end(), c.script.begin(), c.script.end());
        S server(script);
        test::TlsFront front(server.port());
        TPOP3 pop;
        ASSERT_TRUE(pop.Connect("pop3s://" + front.hostPort())) << c.what << pop.reason();
        EXPECT_EQ(pop.Authenticate("user@example.test", SecretText(c.token)), c.result) << c.what;
        EXPECT_EQ(pop.reason(), c.reason) << c.what;
        pop.oSocket.Close();
        EXPECT_EQ(server.received(), c.clientSent) << c.what;
    }
}

// The token goes nowhere without TLS, even to a server that offers a mechanism for it.
TEST_F(SaslTest, APlainConnectionIsRefusedBeforeAuthenticate) {
    {
        S server({S::send("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] hi\r\n")});
        TIMAP imap;
        ASSERT_TRUE(imap.Connect("imap://" + server.hostPort()));
        EXPECT_EQ(imap.Authenticate("user", SecretText(kToken)), LoginResult::TlsRequired);
        EXPECT_EQ(imap.reason(), "the sign-in's token is never sent without TLS");
        imap.oSocket.Close();
        EXPECT_EQ(server.received(), "");
    }
    {
        S server({S::send("+OK ready\r\n")});
        TPOP3 pop;
        ASSERT_TRUE(pop.Connect("pop3://" + server.hostPort()));
        EXPECT_EQ(pop.Authenticate("user", SecretText(kToken)), LoginResult::TlsRequired);
        pop.oSocket.Close();
        EXPECT_EQ(server.received(), "");
    }
}

// Hands out the tokens it is given, in order, and notes how it was asked.
class ScriptedTokens : public BearerTokens {
  public:
    std::vector<std::pair<Got, std::string>> answers;
    std::vector<bool> renews;

    Got accessToken(bool renew, const std::function<bool()>&, SecretText& token,
                    std::string& why) override {
        renews.push_back(renew);
        if (answers.empty()) {
            why = "no more";
            return Got::Failed;
        }
        auto [got, text] = answers.front();
        answers.erase(answers.begin());
        token = SecretText(text);
        why = got == Got::SignInNeeded ? "sign-in needed" : "";
        return got;
    }
};

TEST_F(SaslTest, AVisitRenewsARefusedTokenOnceThenNeedsASignIn) {
    const std::string greeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] hi\r\n";
    const std::string refuse = "+ " + kError + "\r\n";
    const std::string no = "A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
    using Got = BearerTokens::Got;
    {  // the held token refused, the renewed one taken
        S server({S::send(greeting), S::readLine(), S::send(refuse), S::readLine(), S::send(no),
                  S::readLine(), S::send("A2 OK in\r\n"), S::readLine(),
                  S::send("* BYE\r\nA3 OK bye\r\n")});
        test::TlsFront front(server.port());
        ScriptedTokens tokens;
        tokens.answers = {{Got::Ok, kToken}, {Got::Ok, kFresh}};
        MailboxVisit visit;
        ASSERT_TRUE(visit.connect("imaps://" + front.hostPort()));
        EXPECT_TRUE(visit.signIn("user", tokens)) << visit.result().reason;
        EXPECT_EQ(tokens.renews, (std::vector<bool>{false, true}));
        visit.close();
        EXPECT_EQ(server.received(), "A1 AUTHENTICATE OAUTHBEARER " + oauthBearer("user", kToken) +
                                         "\r\nAQ==\r\nA2 AUTHENTICATE OAUTHBEARER " +
                                         oauthBearer("user", kFresh) + "\r\nA3 LOGOUT\r\n");
    }
    {  // both refused: sign-in needed, and no third try
        S server({S::send(greeting), S::readLine(), S::send(refuse), S::readLine(), S::send(no),
                  S::readLine(), S::send(refuse), S::readLine(),
                  S::send("A2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"),
                  S::readLine(), S::send("* BYE\r\nA3 OK bye\r\n")});
        test::TlsFront front(server.port());
        ScriptedTokens tokens;
        tokens.answers = {{Got::Ok, kToken}, {Got::Ok, kFresh}, {Got::Ok, kFresh}};
        MailboxVisit visit;
        ASSERT_TRUE(visit.connect("imaps://" + front.hostPort()));
        EXPECT_FALSE(visit.signIn("user", tokens));
        EXPECT_TRUE(visit.result().signInNeeded);
        EXPECT_EQ(visit.result().step, VisitStep::Login);
        EXPECT_EQ(visit.result().reason,
                  "sign-in needed: token refused (invalid_token): Authentication failed.");
        EXPECT_EQ(tokens.renews.size(), 2u);
        visit.close();
        const std::string sent = server.received();
        EXPECT_EQ(sent.find("A3 "), sent.rfind("A3 "));  // LOGOUT is the third command, once
        EXPECT_NE(sent.find("A3 LOGOUT"), std::string::npos) << sent;
    }
    {  // no token to be had: nothing sent but the goodbye
        S server({S::send(greeting), S::readLine(), S::send("* BYE\r\nA1 OK bye\r\n")});
        test::TlsFront front(server.port());
        ScriptedTokens tokens;
        tokens.answers = {{Got::SignInNeeded, ""}};
        MailboxVisit visit;
        ASSERT_TRUE(visit.connect("imaps://" + front.hostPort()));
        EXPECT_FALSE(visit.signIn("user", tokens));
        EXPECT_TRUE(visit.result().signInNeeded);
        EXPECT_EQ(visit.result().reason, "sign-in needed");
        visit.close();
        EXPECT_EQ(server.received(), "A1 LOGOUT\r\n");
    }
}

// Nothing may go with AUTHENTICATE (a refused token's error challenge wants its own answer); once
// the server has taken it, the rest of the visit goes in one write.
TEST_F(SaslTest, AfterAuthenticateTheVisitGoesInOneWrite) {
    S server({S::send("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] hi\r\n"), S::readLine(),
              S::send("A1 OK in\r\n"), S::readLine(), S::readLine(), S::readLine(), S::readLine(),
              S::send("* STATUS INBOX (MESSAGES 6 UIDNEXT 9 UIDVALIDITY 3 UNSEEN 1)\r\nA2 OK\r\n"
                      "* OK [UIDVALIDITY 3] ok\r\nA3 OK\r\n* SEARCH 7 8\r\nA4 OK\r\n"
                      "* BYE\r\nA5 OK\r\n")});
    test::TlsFront front(server.port());
    ScriptedTokens tokens;
    tokens.answers = {{BearerTokens::Got::Ok, kToken}};
    const UidMark since{3, 7};
    MailboxVisit visit;
    visit.remembered({}, since);
    ASSERT_TRUE(visit.connect("imaps://" + front.hostPort()));
    ASSERT_TRUE(visit.signIn("user", tokens)) << visit.result().reason;
    EXPECT_TRUE(visit.list(since)) << visit.result().reason;
    const VisitResult r = visit.result();
    visit.close();
    EXPECT_EQ(r.listing.messages, 6u);
    EXPECT_EQ(r.listing.countedNew, 2u);
    EXPECT_EQ(server.received(),
              "A1 AUTHENTICATE OAUTHBEARER " + oauthBearer("user", kToken) +
                  "\r\nA2 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\nA3 EXAMINE "
                  "INBOX\r\nA4 UID SEARCH UID 7:" +
                  std::to_string(7 + imap_limits::kMaxSearchUids - 1) + "\r\nA5 LOGOUT\r\n");
}

}  // namespace
}  // namespace tallyhawk
