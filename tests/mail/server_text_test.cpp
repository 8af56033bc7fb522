// A server's own words in a reason for people: cut to size, control bytes blanked, secrets
// hidden.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/secret.h"
#include "mail/session.h"

namespace tallyhawk::test {
namespace {

TEST(ServerText, IsFitForAReason) {
    const std::string a99(99, 'a');
    struct Case {
        std::string text;
        std::string fit;
    };
    for (const Case& c : std::vector<Case>{
             {"  Authentication failed.  ", "Authentication failed."},
             {"bad\x1b[2J\r\x7fnews\t", "bad [2J  news"},
             {std::string(150, 'a'), std::string(kMaxServerTextBytes, 'a')},
             {a99 + "\xc3\xa4" + "b", a99},           // never half of the two-byte character
             {a99 + " \xc3\xa4", a99},                // nor a blank at the cut
             {"\xe2\x82\xac ok", "\xe2\x82\xac ok"},  // whole characters stay
             {"\r\n\t ", ""},
         }) {
        EXPECT_EQ(serverText(c.text), c.fit) << c.text;
    }
}

// The secrets are hidden in the raw words, so that neither the cut nor a control byte inside
// one lets a piece of it through: no 4 bytes of a secret in a row are left.
TEST(ServerText, HidesEveryPieceOfASecret) {
    const std::string x90(90, 'x');
    struct Case {
        std::string text;
        std::vector<SecretText> secrets;
        std::string fit;
    };
    for (const Case& c : std::vector<Case>{
             {x90 + " Sup3rSecretPassw0rd is wrong", {"Sup3rSecretPassw0rd"}, x90 + " *** is wr"},
             {"no My\tPassw0rd here", {"My\tPassw0rd"}, "no *** here"},
             // A control byte matches the blank it becomes, either way round.
             {"no My\x01Passw0rd here", {"My\tPassw0rd"}, "no *** here"},
             {"cut: Sup3rSecr", {"Sup3rSecretPassw0rd"}, "cut: ***"},
             {"end: assw0rd!", {"Sup3rSecretPassw0rd"}, "end: ***!"},
             {"two: Sup3r and Passw0rd", {"Sup3rSecretPassw0rd"}, "two: *** and ***"},
             {"user alice.smith, password hunter22",
              {"hunter22", "alice.smith"},
              "user ***, password ***"},
             {"3 bytes: Sup stay", {"Sup3rSecretPassw0rd"}, "3 bytes: Sup stay"},
             {"short: pw, pwd,pw", {"pw"}, "short: ***, pwd,***"},
             // Never half a character beside the mark.
             {"\xc3\xa4"
              "bcd\xc3\xa4!",
              {"\xa4"
               "bcd\xc3"},
              "***!"},
             {"[AUTH] Authentication failed.", {"s3cr3t-pw"}, "[AUTH] Authentication failed."},
         }) {
        EXPECT_EQ(serverText(c.text, c.secrets), c.fit) << c.text;
    }
    // Hidden before the cut: the mark stands where the secret began.
    EXPECT_EQ(serverText(std::string(98, 'y') + "Sup3rSecretPassw0rd", {"Sup3rSecretPassw0rd"}),
              std::string(98, 'y') + "**");
}

}  // namespace
}  // namespace tallyhawk::test
