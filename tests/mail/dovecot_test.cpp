// The whole mailbox visit against a real Dovecot POP3 server on loopback.
#include <gtest/gtest.h>

#include "dovecot_fixture.h"
#include "mail/pop3.h"
#include "net/socket_api.h"

namespace tallyhawk::test {
namespace {

class Pop3Dovecot : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { SOCKETINIT(); }
};

TEST_P(Pop3Dovecot, VisitListsEveryMessage) {
    const int count = GetParam();
    DovecotServer server({{"alice", "s3cret pass", count}, {"bob", "other", 2}});
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(server.hostPort()));
    EXPECT_EQ(pop->Login("alice", "s3cret pass"), LoginResult::Ok);
    auto entries = pop->List(false);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(entries[i].number, std::to_string(i + 1));
        EXPECT_GT(entries[i].size, 0);
    }
    EXPECT_TRUE(pop->Close());
    EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
}

INSTANTIATE_TEST_SUITE_P(Messages, Pop3Dovecot, ::testing::Values(0, 3, 1000));

class Pop3DovecotLogin : public ::testing::Test {
  protected:
    void SetUp() override { SOCKETINIT(); }
};

TEST_F(Pop3DovecotLogin, WrongPasswordAndUnknownUserAreRefused) {
    DovecotServer server({{"alice", "right", 3}});
    const struct {
        const char* what;
        const char* user;
        const char* password;
    } rows[] = {{"wrong password", "alice", "wrong"}, {"unknown user", "nobody", "right"}};
    for (const auto& r : rows) {
        auto pop = TPOP3::New();
        ASSERT_TRUE(pop->Connect(server.hostPort())) << r.what;
        EXPECT_EQ(pop->Login(r.user, r.password), LoginResult::Refused) << r.what;
        EXPECT_TRUE(pop->Close()) << r.what;
    }
}

TEST_F(Pop3DovecotLogin, Ipv6LoopbackAndNewMailOnTheNextVisit) {
    DovecotServer server({{"alice", "right", 2}}, true);
    ASSERT_EQ(server.hostPort().rfind("[::1]:", 0), 0u);
    for (int expected : {2, 7}) {
        auto pop = TPOP3::New();
        ASSERT_TRUE(pop->Connect(server.hostPort()));
        EXPECT_EQ(pop->Login("alice", "right"), LoginResult::Ok);
        EXPECT_EQ(pop->List(false).size(), static_cast<std::size_t>(expected));
        EXPECT_TRUE(pop->Close());
        server.addMessages("alice", 5);
    }
}

}  // namespace
}  // namespace tallyhawk::test
