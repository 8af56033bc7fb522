// The state file's bytes: what goes in comes out, and anything else reads as damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "check/state_file.h"

namespace tallyhawk::test {
namespace {

RememberedMailbox pop3Mailbox(std::size_t ids, long long news = 0) {
    RememberedMailbox r;
    r.key = "pop.example.org:110\nalice";
    r.known = true;
    r.seen.messages = ids;
    r.seen.haveIds = true;
    for (std::size_t i = 0; i < ids; ++i) {
        r.seen.ids.push_back(0x9E3779B97F4A7C15ULL * (i + 1));
    }
    std::sort(r.seen.ids.begin(), r.seen.ids.end());
    r.news = news;
    return r;
}

RememberedMailbox imapMailbox() {
    RememberedMailbox r;
    r.key = "imaps://mail.example.org\nbob@example.org";
    r.known = true;
    r.seen.messages = 5000;
    r.seen.uids = {1700000000u, 5123u};
    r.news = 2;
    return r;
}

TEST(StateFile, WhatGoesInComesOut) {
    RememberedMailbox newsOnly;
    newsOnly.key = "pop3s://x\ncarol";
    newsOnly.news = 4;
    RememberedMailbox flies = pop3Mailbox(2);
    flies.capabilities = {true, {"PIPELINING", "USER", "UIDL"}};
    const std::vector<RememberedMailbox> records = {pop3Mailbox(100'000, 3), imapMailbox(),
                                                    newsOnly, pop3Mailbox(0), flies};
    const std::string bytes = encodeState(records);
    std::vector<RememberedMailbox> back;
    std::string why;
    ASSERT_TRUE(decodeState(bytes, back, why)) << why;
    EXPECT_EQ(back, records);
    EXPECT_EQ(encodeState({}).size(), 30u);
    EXPECT_TRUE(decodeState(encodeState({}), back, why));
    EXPECT_TRUE(back.empty());
}

// A mailbox beyond the bound keeps its count, not its ids; the file stays within its bound.
TEST(StateFile, MoreIdsThanTheBoundAreKeptAsACount) {
    const std::string bytes = encodeState({pop3Mailbox(kMaxRememberedIds + 1, 1)});
    EXPECT_LT(bytes.size(), 200u);
    std::vector<RememberedMailbox> back;
    std::string why;
    ASSERT_TRUE(decodeState(bytes, back, why)) << why;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].known);
    EXPECT_FALSE(back[0].seen.haveIds);
    EXPECT_EQ(back[0].seen.messages, kMaxRememberedIds + 1);
    EXPECT_EQ(back[0].news, 1);
    EXPECT_LE(
        encodeState(std::vector<RememberedMailbox>(17, pop3Mailbox(kMaxRememberedIds))).size(),
        maxStateBytes());
}

TEST(StateFile, AnythingElseIsDamaged) {
    const std::string whole = encodeState({pop3Mailbox(3, 1), imapMailbox()});
    // The checksum made anew over a changed body, so that the body's own checks are reached.
    auto resealed = [&](std::function<void(std::string&)> change) {
        std::string body = whole.substr(0, whole.size() - 8);
        change(body);
        const std::uint64_t h = stateChecksum(body);
        for (int i = 0; i < 8; ++i) {
            body += static_cast<char>((h >> (8 * i)) & 0xFF);
        }
        return body;
    };
    const std::size_t firstRecord = 18 + 4;
    const std::size_t firstKey = pop3Mailbox(0).key.size();
    const std::size_t firstFlags = firstRecord + 4 + firstKey;
    const std::size_t firstIds = firstFlags + 1 + 8 + 4 + 4 + 8 + 4;
    const struct {
        const char* what;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"empty", "", "not a state file of this program"},
        {"another program's", "[Options]\nSound=\n", "not a state file of this program"},
        {"a later version", "Tallyhawk state 2\n" + whole.substr(18),
         "not a state file of this program"},
        {"cut short", whole.substr(0, whole.size() - 9), "checksum does not match"},
        {"one bit flipped",
         [&] {
             std::string b = whole;
             b[firstIds + 3] ^= 0x01;
             return b;
         }(),
         "checksum does not match"},
        {"a byte more", whole + "x", "checksum does not match"},
        {"too many records", resealed([](std::string& b) { b[18] = 17; }), "too many records"},
        {"an unknown flag", resealed([&](std::string& b) { b[firstFlags] |= 0x40; }),
         "a record that makes no sense"},
        {"UIDL of a server that does not fly",
         resealed([&](std::string& b) { b[firstFlags] |= 0x10; }), "a record that makes no sense"},
        {"ids out of order", resealed([&](std::string& b) {
             std::swap_ranges(b.begin() + static_cast<long>(firstIds),
                              b.begin() + static_cast<long>(firstIds + 8),
                              b.begin() + static_cast<long>(firstIds + 8));
         }),
         "a record that makes no sense"},
        {"a record cut off", resealed([&](std::string& b) { b.resize(firstIds + 4); }),
         "cut short"},
        {"bytes after the last record", resealed([](std::string& b) { b += "xx"; }),
         "bytes after the last record"},
        {"larger than any it writes", std::string(maxStateBytes() + 1, 'x'), "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RememberedMailbox> back = {imapMailbox()};
        std::string why;
        EXPECT_FALSE(decodeState(c.bytes, back, why));
        EXPECT_EQ(why, c.why);
        EXPECT_TRUE(back.empty());
    }
}

// Of a POP3 server's capabilities the file keeps only that it flies, and what a flight uses.
TEST(StateFile, KeepsWhetherAServerTakesAVisitInOneFlight) {
    const struct {
        const char* what;
        Pop3Capabilities said;
        Pop3Capabilities kept;
    } cases[] = {
        {"not asked", {}, {}},
        {"no CAPA", {true, {}}, {}},
        {"no PIPELINING", {true, {"USER", "UIDL"}}, {}},
        {"no USER", {true, {"PIPELINING", "STLS"}}, {}},
        {"a delay between logins", {true, {"PIPELINING", "USER", "LOGIN-DELAY 900"}}, {}},
        {"flies",
         {true, {"TOP", "uidl", "RESP-CODES", "pipelining", "Auth-Resp-Code", "USER", "SASL PLAIN"}},
         {true, {"PIPELINING", "USER", "UIDL", "AUTH-RESP-CODE"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keptCapabilities(c.said), c.kept) << c.what;
        RememberedMailbox r = pop3Mailbox(1);
        r.capabilities = c.said;
        std::vector<RememberedMailbox> back;
        std::string why;
        ASSERT_TRUE(decodeState(encodeState({r}), back, why)) << why;
        EXPECT_EQ(back.at(0).capabilities, c.kept) << c.what;
    }
}

TEST(StateFile, LiesBesideTheConfigurationFile) {
    EXPECT_EQ(stateFilePath("/home/u/.config/tallyhawk/tallyhawk.ini"),
              "/home/u/.config/tallyhawk/tallyhawk.state");
    EXPECT_EQ(stateFilePath("C:\\Apps\\Mail\\watch.ini"), "C:\\Apps\\Mail\\watch.state");
    EXPECT_EQ(stateFilePath("/opt/my.app/config"), "/opt/my.app/config.state");
}

}  // namespace
}  // namespace tallyhawk::test
