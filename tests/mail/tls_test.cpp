// POP3 over TLS: implicit TLS and STLS against a real Dovecot with ssl = required and
// certificates of a test CA; byte-level upgrade failures and bounds against scripted servers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "dovecot_fixture.h"
#include "fake_pop3_server.h"
#include "mail/pop3.h"
#include "measure.h"
#include "mail/visit.h"
#include "net/socket_api.h"
#include "net/tls.h"
#include "recording_relay.h"
#include "test_certificates.h"
#include "tls_suite.h"

namespace tallyhawk::test {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

const char* const kUser = "alice";
const char* const kPassword = "Tr0ub4dor&3";

// One Dovecot per certificate, started once for the whole binary.
class Pop3Tls : public TlsSuite {
  protected:
    static void SetUpTestSuite() { startServers({{kUser, kPassword, 3}}); }
    void TearDown() override {
        setSocketBoundsForTesting({});
        setTrustAnchorsForTesting(testCertificates().caFile);
    }

    static std::string pop3s(const DovecotServer& s, const std::string& host = "127.0.0.1") {
        return "pop3s://" + host + ":" + std::to_string(s.tlsPort());
    }
};

#ifdef __linux__
// OpenSSL is loaded by the first handshake: a plain visit does without it.
TEST_F(Pop3Tls, TheTlsLibraryIsMappedOnlyOnceATlsConnectionStarts) {
    if (libraryMapped("libssl.so")) {
        GTEST_SKIP() << "an earlier test in this process has made a TLS connection";
    }
    auto plain = TPOP3::New();
    ASSERT_TRUE(plain->Connect(servers->good.hostPort()));
    EXPECT_EQ(plain->Login(kUser, kPassword), LoginResult::Ok);
    plain->Close();
    EXPECT_FALSE(libraryMapped("libssl.so"));
    EXPECT_FALSE(libraryMapped("libcrypto.so"));
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(pop3s(servers->good)));
    EXPECT_EQ(pop->Login(kUser, kPassword), LoginResult::Ok);
    EXPECT_EQ(pop->List(false).size(), 3u);
    pop->Close();
    EXPECT_TRUE(libraryMapped("libssl.so"));
}
#endif

TEST_F(Pop3Tls, ImplicitTlsAccountCountsItsMessages) {
    const std::string port = std::to_string(servers->good.tlsPort());
    // A name (checked against the DNS names, sent as SNI), IPv4 and IPv6 literals (checked
    // against the IP addresses), and the scheme in any case.
    for (const std::string& server :
         {"pop3s://localhost:" + port, "pop3s://127.0.0.1:" + port, "POP3S://127.0.0.1:" + port}) {
        auto pop = TPOP3::New();
        ASSERT_TRUE(pop->Connect(server)) << server;
        EXPECT_EQ(pop->connectFailure(), ConnectFailure::None);
        EXPECT_EQ(pop->Login(kUser, kPassword), LoginResult::Ok) << server;
        EXPECT_EQ(pop->List(false).size(), 3u) << server;
        EXPECT_TRUE(pop->Close()) << server;
        EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
        EXPECT_EQ(pop->oSocket.m_pTls, nullptr);
    }
}

// With a pin, the certificate with that fingerprint is the only one taken, whoever signed it
// and whatever it names, while its dates hold.
TEST_F(Pop3Tls, APinnedCertificateAloneIsAccepted) {
    const TestCertificates& certs = testCertificates();
    struct Case {
        const char* what;
        std::string server;
        std::string pin;
        const char* reason;  // nullptr: accepted
    };
    const std::string stls =
        "pop3+starttls://127.0.0.1:" + std::to_string(servers->unknownCa.port());
    for (const Case& c :
         {Case{"unknown CA, pinned", pop3s(servers->unknownCa), fingerprintOf(certs.unknownCa),
               nullptr},
          Case{"unknown CA after STLS, pinned", stls, fingerprintOf(certs.unknownCa), nullptr},
          Case{"another name, pinned", pop3s(servers->wrongName), fingerprintOf(certs.wrongName),
               nullptr},
          Case{"a pin of another certificate", pop3s(servers->unknownCa),
               "3a1d" + std::string(60, '0'), "certificate changed"},
          Case{"a valid certificate, not the pinned one", pop3s(servers->good),
               fingerprintOf(certs.unknownCa), "certificate changed"},
          Case{"expired, pinned", pop3s(servers->expired), fingerprintOf(certs.expired),
               "certificate expired"}}) {
        ASSERT_GE(c.pin.size(), 64u) << c.what;
        auto pop = TPOP3::New();
        pop->oSocket.m_certPin = c.pin;
        const bool connected = pop->Connect(c.server);
        EXPECT_EQ(connected, c.reason == nullptr) << c.what << ": " << pop->reason();
        if (connected) {
            EXPECT_EQ(pop->Login(kUser, kPassword), LoginResult::Ok) << c.what;
            EXPECT_EQ(pop->List(false).size(), 3u) << c.what;
        } else {
            EXPECT_EQ(pop->connectFailure(), ConnectFailure::Certificate) << c.what;
            EXPECT_EQ(pop->reason(), c.reason) << c.what;
            EXPECT_EQ(pop->oSocket.m_peerCertificate.trustable,
                      std::string(c.reason) == "certificate changed")
                << c.what;
        }
        pop->Close();
    }
    // The fingerprint matches in any letter case, with or without its colons.
    std::string bare;
    for (char ch : fingerprintOf(certs.unknownCa)) {
        if (ch != ':') {
            bare += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    EXPECT_TRUE(sameFingerprint(bare, fingerprintOf(certs.unknownCa)));
    EXPECT_FALSE(sameFingerprint("", ""));
}

TEST_F(Pop3Tls, StlsUpgradesBeforeTheCredentialsAreSent) {
    RecordingRelay relay(servers->good.port());
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect("pop3+starttls://127.0.0.1:" + std::to_string(relay.port())));
    EXPECT_EQ(pop->Login(kUser, kPassword), LoginResult::Ok);
    EXPECT_EQ(pop->List(false).size(), 3u);
    EXPECT_TRUE(pop->Close());

    const std::string wire = relay.fromClient();
    const std::string clear = "CAPA\r\nSTLS\r\n";
    ASSERT_GT(wire.size(), clear.size());
    EXPECT_EQ(wire.substr(0, clear.size()), clear);
    EXPECT_EQ(wire[clear.size()], '\x16');  // a TLS handshake record follows at once
    EXPECT_EQ(wire.find(kPassword), std::string::npos);
    EXPECT_EQ(wire.find("USER"), std::string::npos);
    EXPECT_EQ(wire.find(kUser), std::string::npos);
}

// Over STLS nothing goes across the upgrade: CAPA and STLS alone in the clear, then TLS; what
// the server says of itself after it (asked once, then remembered) lets the visit fly.
TEST_F(Pop3Tls, StlsVisitFliesOnlyAfterTheUpgrade) {
    Pop3Capabilities known;
    for (const char* what : {"first visit", "known server"}) {
        RecordingRelay relay(servers->good.port());
        MailboxVisit visit;
        visit.remembered(known, {});
        ASSERT_TRUE(visit.connect("pop3+starttls://127.0.0.1:" + std::to_string(relay.port())))
            << what;
        ASSERT_TRUE(visit.login(kUser, kPassword)) << what;
        EXPECT_TRUE(visit.list()) << what;
        const VisitResult r = visit.result();
        visit.close();
        EXPECT_EQ(r.listing.messages, 3u) << what;
        EXPECT_TRUE(visit.pop3()->pipelines()) << what;
        known = r.capabilities;
        const std::string wire = relay.fromClient();
        const std::string clear = "CAPA\r\nSTLS\r\n";
        ASSERT_GT(wire.size(), clear.size()) << what;
        EXPECT_EQ(wire.substr(0, clear.size()), clear) << what;
        EXPECT_EQ(wire[clear.size()], '\x16') << what;
    }
}

// Dovecot as it ships takes no login name in the clear from another host: a plain account
// is told to ask for TLS, and its password never goes out; the address it is told of works.
TEST_F(Pop3Tls, APlainAccountOnAServerThatWantsTlsFirstIsToldSoWithoutSendingThePassword) {
    const TestCertificates& c = testCertificates();
    DovecotServer strict({{kUser, kPassword, 3}}, DovecotServer::Tls{c.good, c.keyFile, true});
    {
        RecordingRelay relay(strict.port(), "127.0.0.2");  // a client from another address
        MailboxVisit visit;
        ASSERT_TRUE(visit.connect("127.0.0.1:" + std::to_string(relay.port())));
        EXPECT_FALSE(visit.login(kUser, kPassword));
        visit.close();
        const VisitResult& r = visit.result();
        EXPECT_EQ(r.outcome, VisitResult::Outcome::Failed);
        EXPECT_EQ(r.step, VisitStep::Login);
        EXPECT_EQ(r.connectFailure, ConnectFailure::TlsRequired);
        EXPECT_FALSE(r.loginRefused);
        EXPECT_EQ(r.reason, "server demands TLS first: use pop3+starttls:// or pop3s://");
        // What the server is was asked first: it takes no USER in the clear, so nothing flies.
        EXPECT_EQ(relay.fromClient(), std::string("CAPA\r\nUSER ") + kUser + "\r\nQUIT\r\n");
    }
    RecordingRelay relay(strict.port(), "127.0.0.2");
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect("pop3+starttls://127.0.0.1:" + std::to_string(relay.port())));
    EXPECT_EQ(pop->Login(kUser, kPassword), LoginResult::Ok);
    EXPECT_EQ(pop->List(false).size(), 3u);
}

TEST_F(Pop3Tls, CertificatesThatDoNotVerifyAreRefused) {
    struct Case {
        const char* what;
        std::string server;
        const char* reason;
        bool trustable;  // trusting the certificate itself would answer it
        std::string pem;
    };
    const TestCertificates& certs = testCertificates();
    for (const Case& c :
         {Case{"wrong host name", pop3s(servers->wrongName), "certificate names another server",
               true, certs.wrongName},
          Case{"wrong host name, by name", pop3s(servers->wrongName, "localhost"),
               "certificate names another server", true, certs.wrongName},
          Case{"expired", pop3s(servers->expired), "certificate expired", false, certs.expired},
          Case{"unknown CA", pop3s(servers->unknownCa), "certificate not trusted", true,
               certs.unknownCa},
          Case{"unknown CA after STLS",
               "pop3+starttls://127.0.0.1:" + std::to_string(servers->unknownCa.port()),
               "certificate not trusted", true, certs.unknownCa}}) {
        auto pop = TPOP3::New();
        EXPECT_FALSE(pop->Connect(c.server)) << c.what;
        EXPECT_EQ(pop->connectFailure(), ConnectFailure::Certificate) << c.what;
        EXPECT_EQ(pop->reason(), c.reason) << c.what;
        // The certificate refused, for its user to judge.
        const PeerCertificate& seen = pop->oSocket.m_peerCertificate;
        EXPECT_EQ(seen.trustable, c.trustable) << c.what;
        EXPECT_EQ(seen.sha256, fingerprintOf(c.pem)) << c.what;
        EXPECT_EQ(seen.subject, c.pem == certs.wrongName ? "CN=mail.example.test" : "CN=localhost")
            << c.what;
        EXPECT_FALSE(seen.issuer.empty()) << c.what;
        EXPECT_EQ(seen.notAfter.size(), std::string("2020-12-31 00:00 UTC").size()) << c.what;
        EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket) << c.what;
        // Nothing is left to send the credentials over.
        EXPECT_EQ(pop->Login(kUser, kPassword), LoginResult::Failed) << c.what;
        EXPECT_EQ(pop->reason(), c.reason) << c.what;
        EXPECT_TRUE(pop->List(false).empty()) << c.what;
        EXPECT_FALSE(pop->Close()) << c.what;
    }
}

TEST_F(Pop3Tls, TheSystemStoreDoesNotTrustTheTestCa) {
    setTrustAnchorsForTesting("");
    auto pop = TPOP3::New();
    EXPECT_FALSE(pop->Connect(pop3s(servers->good)));
    EXPECT_EQ(pop->connectFailure(), ConnectFailure::Certificate);
}

TEST_F(Pop3Tls, ABrokenConnectionFailsSendsWithoutSigpipe) {
    std::signal(SIGPIPE, SIG_DFL);  // the test process dies if a send raises it
    RecordingRelay relay(servers->good.tlsPort());
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect("pop3s://127.0.0.1:" + std::to_string(relay.port())));
    relay.closeClient();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pop->Login(kUser, kPassword);  // USER meets a closed peer, PASS a reset connection
    EXPECT_TRUE(pop->List(false).empty());
    pop->Close();
    EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
}

// A cancel from another thread while a TLS read waits: the read ends at once, and the close
// that follows sends nothing at all, neither QUIT nor the TLS goodbye.
TEST_F(Pop3Tls, ACancelledReadEndsAndTheCloseSendsNothing) {
    RecordingRelay relay(servers->good.tlsPort());
    auto token = std::make_shared<CancelToken>();
    auto pop = TPOP3::New();
    pop->oSocket.setCancelToken(token);
    ASSERT_TRUE(pop->Connect("pop3s://127.0.0.1:" + std::to_string(relay.port())));
    ASSERT_EQ(pop->Login(kUser, kPassword), LoginResult::Ok);
    const std::size_t sent = relay.fromClient().size();  // the server has answered all of it
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        token->cancel();
    });
    const auto start = Clock::now();
    EXPECT_EQ(pop->oSocket.ReceiveLine(), "");  // nothing asked, so the server says nothing
    EXPECT_LT(msSince(start), 800);
    canceller.join();
    EXPECT_EQ(pop->oSocket.m_readEnd, ReadEnd::Cancelled);
    EXPECT_TRUE(pop->Close());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(relay.fromClient().size(), sent);
}

// Upgrades that must fail before anything else is sent: the server's whole side, and what
// the client may have sent by then.
TEST(Pop3Stls, UpgradeFailuresCloseWithoutSendingCredentials) {
    SOCKETINIT();
    using S = FakePop3Server;
    struct Case {
        const char* what;
        std::vector<S::Step> script;
        std::string clientSent;
        ConnectFailure failure;
    };
    const std::vector<Case> cases = {
        {"STLS not offered",
         {S::send("+OK ready\r\n"), S::readLine(), S::send("+OK\r\nUSER\r\nUIDL\r\n.\r\n")},
         "CAPA\r\n",
         ConnectFailure::NoStartTls},
        {"CAPA refused",
         {S::send("+OK ready\r\n"), S::readLine(), S::send("-ERR no\r\n")},
         "CAPA\r\n",
         ConnectFailure::NoStartTls},
        {"STLS refused",
         {S::send("+OK ready\r\n"), S::readLine(), S::send("+OK\r\nstls\r\n.\r\n"), S::readLine(),
          S::send("-ERR not now\r\n")},
         "CAPA\r\nSTLS\r\n",
         ConnectFailure::NoStartTls},
        {"clear bytes after the STLS answer",
         {S::send("+OK ready\r\n"), S::readLine(), S::send("+OK\r\nSTLS\r\n.\r\n"), S::readLine(),
          S::send("+OK begin\r\n+OK injected\r\n")},
         "CAPA\r\nSTLS\r\n",
         ConnectFailure::Tls},
        {"closed during CAPA",
         {S::send("+OK ready\r\n"), S::readLine(), S::send("+OK\r\nSA"), S::close()},
         "CAPA\r\n",
         ConnectFailure::Network},
    };
    for (const Case& c : cases) {
        S server(c.script);
        auto pop = TPOP3::New();
        EXPECT_FALSE(pop->Connect("pop3+starttls://" + server.hostPort())) << c.what;
        EXPECT_EQ(pop->connectFailure(), c.failure) << c.what;
        EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket) << c.what;
        pop->Login(kUser, kPassword);
        pop->Close();
        EXPECT_EQ(server.received(), c.clientSent) << c.what;
    }
}

// A TLS peer that never finishes the handshake holds Connect no longer than the bounds.
TEST(Pop3TlsBounds, HandshakeWaitsAreBounded) {
    SOCKETINIT();
    SocketBounds bounds;
    bounds.receiveMs = 500;
    bounds.operationMs = 1500;
    setSocketBoundsForTesting(bounds);
    using S = FakePop3Server;
    struct Case {
        const char* what;
        std::vector<S::Step> script;
        ConnectFailure failure;
        long long maxMs;
    };
    // A record header announcing 64 bytes, dripped slower than the operation bound allows.
    const std::string record = std::string("\x16\x03\x03\x00\x40", 5) + std::string(64, 'x');
    const std::vector<Case> cases = {
        {"silent", {S::silent(5000)}, ConnectFailure::Tls, 1200},
        {"dripping", {S::drip(record, 200)}, ConnectFailure::Tls, 2500},
        {"plain greeting", {S::send("+OK plain\r\n")}, ConnectFailure::Tls, 1200},
    };
    for (const Case& c : cases) {
        S server(c.script);
        auto pop = TPOP3::New();
        const auto start = Clock::now();
        EXPECT_FALSE(pop->Connect("pop3s://" + server.hostPort())) << c.what;
        EXPECT_LT(msSince(start), c.maxMs) << c.what;
        EXPECT_EQ(pop->connectFailure(), c.failure) << c.what;
        EXPECT_EQ(server.received().substr(0, 1), "\x16") << c.what;  // a ClientHello went out
    }
    setSocketBoundsForTesting({});
}

// Port 995 means TLS from the first byte in every form; other forms stay plain.
TEST(Pop3TlsPort, Port995SpeaksTlsFirst) {
    SOCKETINIT();
    if (geteuid() != 0) {
        GTEST_SKIP() << "port 995 needs root";
    }
    SocketBounds bounds;
    bounds.receiveMs = 300;
    setSocketBoundsForTesting(bounds);
    for (const char* server : {"127.0.0.95:995", "pop3://127.0.0.95:995", "pop3s://127.0.0.95",
                               "pop3+starttls://127.0.0.95:995"}) {
        FakePop3Server fake({}, "127.0.0.95", 995);
        auto pop = TPOP3::New();
        EXPECT_FALSE(pop->Connect(server)) << server;
        EXPECT_EQ(fake.received().substr(0, 1), "\x16") << server;
    }
    setSocketBoundsForTesting({});
}

TEST(Pop3TlsAddress, ServerTextsThatNameNoServer) {
    SOCKETINIT();
    for (const char* server :
         {"pop3s://", "pop3s://host:0", "imap://host", "pop3+starttls://:110"}) {
        auto pop = TPOP3::New();
        EXPECT_FALSE(pop->Connect(server)) << server;
        EXPECT_EQ(pop->connectFailure(), ConnectFailure::Address) << server;
    }
}

}  // namespace
}  // namespace tallyhawk::test
