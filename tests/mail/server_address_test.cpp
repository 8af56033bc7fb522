// The server text of an account: protocol, security, host and port.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mail/server_address.h"

namespace tallyhawk::test {
namespace {

constexpr MailProtocol kPop3 = MailProtocol::Pop3;
constexpr MailProtocol kImap = MailProtocol::Imap;
constexpr Security kPlain = Security::Plain;
constexpr Security kTls = Security::Implicit;
constexpr Security kUpgrade = Security::StartTls;

TEST(ServerAddress, HostAndPortForms) {
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        int port;
    };
    const std::vector<Case> cases = {
        {"mail.example.test", true, "mail.example.test", 110},
        {"mail.example.test:2110", true, "mail.example.test", 2110},
        {"10.0.0.1:1", true, "10.0.0.1", 1},
        {"[::1]:65535", true, "::1", 65535},
        {"[fe80::1]", true, "fe80::1", 110},
        {"::1", true, "::1", 110},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:", false, "", 0},
        {"host: 1", false, "", 0},
        {"host:1x", false, "", 0},
        {":110", false, "", 0},
        {"[::1]:", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[]:110", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        ServerAddress a;
        ASSERT_EQ(parseServerAddress(c.text, 0, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.protocol, kPop3) << c.text;
            EXPECT_EQ(a.security, kPlain) << c.text;
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
        }
    }
}

TEST(ServerAddress, SchemesChooseProtocolSecurityAndDefaultPort) {
    struct Case {
        std::string text;
        MailProtocol protocol;
        Security security;
        int port;
    };
    const std::vector<Case> cases = {
        {"pop3://h", kPop3, kPlain, 110},
        {"pop3s://h", kPop3, kTls, 995},
        {"pop3+starttls://h", kPop3, kUpgrade, 110},
        {"imap://h", kImap, kPlain, 143},
        {"imaps://h", kImap, kTls, 993},
        {"imap+starttls://h", kImap, kUpgrade, 143},
        {"IMAP://h", kImap, kPlain, 143},
        {"ImapS://h", kImap, kTls, 993},
        {"Imap+StartTLS://h", kImap, kUpgrade, 143},
        {"POP3S://h", kPop3, kTls, 995},
        {"imaps://h:1993", kImap, kTls, 1993},
        {"imap://[::1]:1143", kImap, kPlain, 1143},
        // The TLS port of the protocol speaks TLS from the first byte, whatever the scheme.
        {"h:995", kPop3, kTls, 995},
        {"pop3+starttls://h:995", kPop3, kTls, 995},
        {"imap://h:993", kImap, kTls, 993},
        {"imap+starttls://h:993", kImap, kTls, 993},
        // The other protocol's TLS port is just a port.
        {"imap://h:995", kImap, kPlain, 995},
        {"pop3://h:993", kPop3, kPlain, 993},
    };
    for (const Case& c : cases) {
        ServerAddress a;
        ASSERT_TRUE(parseServerAddress(c.text, 0, a)) << c.text;
        EXPECT_EQ(a.protocol, c.protocol) << c.text;
        EXPECT_EQ(a.security, c.security) << c.text;
        EXPECT_EQ(a.host, c.text.find("[::1]") != std::string::npos ? "::1" : "h") << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
}

TEST(ServerAddress, TextsThatNameNoServer) {
    for (const char* text : {"imap://", "imaps://:993", "imap+starttls://host:0", "pop3s://",
                             "imap:/host", "imapx://host"}) {
        ServerAddress a;
        EXPECT_FALSE(parseServerAddress(text, 0, a)) << text;
    }
}

// What is wrong, in the words the settings dialog shows.
TEST(ServerAddress, ATextThatNamesNoServerSaysWhy) {
    const std::pair<const char*, const char*> rows[] = {
        {"", "no host name"},
        {"imaps://:993", "no host name"},
        {"host:0", "the port must be from 1 to 65535"},
        {"pop3://host:x", "the port must be from 1 to 65535"},
        {"[::1", "no ] after the IPv6 address"},
        {"[::1]110", "only :port may follow the ]"},
        {"imapx://host", "not a kind of server known here"},
        {"pop://[::1]:110", "not a kind of server known here"},  // not a bare IPv6 literal
        {"mail example.com", "a blank in the host name"},
        {"imaps://mail.example.com\t", "a blank in the host name"},
    };
    for (const auto& [text, why] : rows) {
        ServerAddress a;
        std::string said;
        EXPECT_FALSE(parseServerAddress(text, 0, a, &said)) << text;
        EXPECT_EQ(said, why) << text;
    }
}

TEST(ServerAddress, APortInTheTextWinsOverTheCallersDefault) {
    ServerAddress a;
    ASSERT_TRUE(parseServerAddress("imap://h", 2143, a));
    EXPECT_EQ(a.port, 2143);
    ASSERT_TRUE(parseServerAddress("imap://h:3143", 2143, a));
    EXPECT_EQ(a.port, 3143);
}

}  // namespace
}  // namespace tallyhawk::test
