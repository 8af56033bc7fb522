// The texts of a sign-in: PKCE, base64, the JSON of a token endpoint's answer, form and query
// encoding.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "auth/json_fields.h"
#include "auth/loopback_redirect.h"
#include "auth/pkce.h"
#include "auth/token_endpoint.h"

namespace tallyhawk {
namespace {

TEST(Pkce, ChallengeOfTheStandardsExample) {
    EXPECT_EQ(codeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshVerifiersAreLongUnreservedAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const Pkce p = makePkce();
        ASSERT_EQ(p.verifier.size(), 43u);  // 32 bytes: the least the standard allows
        EXPECT_EQ(p.verifier.str().find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
                  std::string::npos);
        EXPECT_EQ(p.challenge, codeChallengeS256(p.verifier.str()));
        seen.insert(p.verifier.str());
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(Base64, BothAlphabetsWithAndWithoutPadding) {
    struct Case {
        std::string in, plain, url;
    };
    for (const Case& c : std::vector<Case>{{"", "", ""},
                                           {"f", "Zg==", "Zg"},
                                           {"fo", "Zm8=", "Zm8"},
                                           {"foo", "Zm9v", "Zm9v"},
                                           {"\xfb\xff\xbf", "+/+/", "-_-_"},
                                           {std::string("\0\x01", 2), "AAE=", "AAE"}}) {
        EXPECT_EQ(base64(c.in), c.plain) << c.plain;
        EXPECT_EQ(base64Url(c.in), c.url) << c.url;
    }
}

TEST(JsonFields, TopLevelTextsNumbersAndLiterals) {
    const auto j = JsonFields::parse(
        R"( {"access_token":"a\"b\\c\/d\u00e9\ud83d\ude00","expires_in":3599,"ok":true,)"
        R"("nested":{"x":[1,{"y":"z"}]},"list":[],"none":null,"e":-1.5e+3} )");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->text("access_token"), "a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(j->text("expires_in"), "3599");
    EXPECT_EQ(j->text("ok"), "true");
    EXPECT_EQ(j->text("none"), "null");
    EXPECT_EQ(j->text("e"), "-1.5e+3");
    EXPECT_EQ(j->find("nested"), nullptr);
    EXPECT_EQ(j->find("list"), nullptr);
    EXPECT_EQ(j->find("x"), nullptr);  // members of nested objects are not the answer's
    EXPECT_EQ(j->find("missing"), nullptr);
}

TEST(JsonFields, RefusesWhatIsNotOneObject) {
    for (const char* bad : {"", "[]", "\"x\"", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\" 1}",
                            "{\"a\":01x}", "{\"a\":\"\x01\"}", "{\"a\":\"\\q\"}",
                            "{\"a\":\"\\ud800\"}", "{\"a\":1} x", "{a:1}",
                            "{\"a\":[[[[[[[[[[[[1]]]]]]]]]]]]}", "{\"a\":tru}"}) {
        EXPECT_FALSE(JsonFields::parse(bad)) << bad;
    }
    EXPECT_TRUE(JsonFields::parse("{}"));
}

TEST(FormAndQuery, EncodedAndDecoded) {
    EXPECT_EQ(formEncode("a b&c=d/é~-._"), "a%20b%26c%3Dd%2F%C3%A9~-._");
    bool found = false;
    EXPECT_EQ(queryValue("code=a%2Fb+c&state=xyz", "code", &found), "a/b c");
    EXPECT_TRUE(found);
    EXPECT_EQ(queryValue("code=1&state=xyz", "state"), "xyz");
    EXPECT_EQ(queryValue("codes=1&xcode=2", "code", &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(queryValue("error&code=", "error", &found), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(queryValue("a=%zz%4", "a"), "%zz%4");  // a broken escape stays as it came
}

}  // namespace
}  // namespace tallyhawk
