// Reading IMAP data on its own: STATUS answers and literal announcements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/imap_data.h"

namespace tallyhawk::test {
namespace {

using imap_data::StatusData;

TEST(ImapData, StatusAnswers) {
    const std::string all = " (MESSAGES 3 UIDNEXT 7 UIDVALIDITY 42 UNSEEN 1)";
    struct Case {
        std::string data;
        StatusData result;
    };
    const std::vector<Case> cases = {
        {"STATUS INBOX" + all, StatusData::Inbox},
        {"STATUS InBoX" + all, StatusData::Inbox},
        {"STATUS \"INBOX\"" + all, StatusData::Inbox},
        {"STATUS {5}\r\nINBOX" + all, StatusData::Inbox},
        {"STATUS INBOX" + all + "  ", StatusData::Inbox},
        {"STATUS \"IN\\\\BOX\"" + all, StatusData::OtherMailbox},  // IN\BOX
        {"STATUS \"Sent \\\"old\\\"\"" + all, StatusData::OtherMailbox},
        {"STATUS INBOX.Archive" + all, StatusData::OtherMailbox},
        {"STATUS {5}\r\nInBox" + all, StatusData::Inbox},
        {"STATUS INBOX ()", StatusData::Incomplete},
        {"STATUS INBOX (MESSAGES 3 UIDNEXT 7 UIDVALIDITY 42)", StatusData::Incomplete},
        {"STATUS INBOX" + all + " x", StatusData::Malformed},
        {"STATUS INBOX (MESSAGES 3 UIDNEXT 7 UIDVALIDITY 42 UNSEEN 1", StatusData::Malformed},
        {"STATUS INBOX (MESSAGES  3 UIDNEXT 7 UIDVALIDITY 42 UNSEEN 1)", StatusData::Malformed},
        {"STATUS INBOX (MESSAGES -3 UIDNEXT 7 UIDVALIDITY 42 UNSEEN 1)", StatusData::Malformed},
        {"STATUS INBOX (MESSAGES 99999999999999999999999 UIDNEXT 7)", StatusData::Malformed},
        {"STATUS \"INBOX" + all, StatusData::Malformed},
        {"STATUS \"IN\\BOX\"" + all, StatusData::Malformed},   // only \" and \\ are escapes
        {"STATUS {9}\r\nINBOX" + all, StatusData::Malformed},  // announces more than there is
        {"STATUS INBOX", StatusData::Malformed},
    };
    for (const Case& c : cases) {
        ImapStatus status;
        EXPECT_EQ(imap_data::parseStatus(c.data, status), c.result) << c.data;
        EXPECT_EQ(status.ok, c.result == StatusData::Inbox) << c.data;
        if (status.ok) {
            EXPECT_EQ(status.messages, 3u);
            EXPECT_EQ(status.uidNext, 7u);
            EXPECT_EQ(status.uidValidity, 42u);
            EXPECT_EQ(status.unseen, 1u);
        }
    }
}

TEST(ImapData, LiteralAnnouncements) {
    using imap_data::Literal;
    struct Case {
        std::string line;
        Literal result;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"* STATUS {5}", Literal::Announced, 5},
        {"* X {0}", Literal::Announced, 0},
        {"* X ~{65536}", Literal::Announced, 65536},
        {"* X {65537}", Literal::TooLarge, 0},
        {"* X {2147483648}", Literal::TooLarge, 0},
        {"* X {99999999999999999999999999}", Literal::TooLarge, 0},
        {"* X {}", Literal::None, 0},
        {"* X {5x}", Literal::None, 0},
        {"* X {5} ", Literal::None, 0},
        {"* X 5}", Literal::None, 0},
        {"}", Literal::None, 0},
        {"", Literal::None, 0},
    };
    for (const Case& c : cases) {
        std::size_t size = 0;
        EXPECT_EQ(imap_data::literalAtEnd(c.line, size), c.result) << c.line;
        if (c.result == Literal::Announced) {
            EXPECT_EQ(size, c.size) << c.line;
        }
    }
}

}  // namespace
}  // namespace tallyhawk::test
