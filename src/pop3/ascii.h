// Letter case of protocol words: ASCII only, whatever the locale says.
#pragma once

#include <string_view>

namespace tallyhawk {

constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// lowerPrefix/lowerWord are given in lower case.
constexpr bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (asciiLower(text[i]) != lowerPrefix[i]) {
            return false;
        }
    }
    return true;
}

constexpr bool equalsNoCase(std::string_view text, std::string_view lowerWord) {
    return text.size() == lowerWord.size() && startsWithNoCase(text, lowerWord);
}

}  // namespace tallyhawk
