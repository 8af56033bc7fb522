// The top-level members of a JSON object whose values are texts, numbers or true/false/null, as
// token endpoints and SASL servers answer: each value as its text (strings unescaped, numbers
// and literals as written); nested objects and arrays are checked and skipped. Values are kept
// as secrets, since a token endpoint's answer carries the tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.h"

namespace tallyhawk {

class JsonFields {
  public:
    // Nothing when the text is not one JSON object (blanks around it aside), or nests deeper
    // than a few levels.
    static std::optional<JsonFields> parse(std::string_view text);

    // The member's value; the first one when the name repeats. nullptr when absent or when it
    // is an object or an array.
    const SecretText* find(std::string_view name) const;
    std::string text(std::string_view name) const;  // "" when absent

  private:
    std::vector<std::pair<std::string, SecretText>> members_;
};

}  // namespace tallyhawk
