// Small helpers on byte strings, ASCII only whatever the locale says: the blanks at the ends of
// a text, and letter case. Header-only, without Qt and without anything else of ours, so that
// every library of the program may use them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyhawk {

// ---- Blanks. Three sets are in use: spaces alone; spaces and tabs; spaces, tabs, CR and LF.

constexpr bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

constexpr bool isSpaceTabCrLf(char c) {
    return isSpaceOrTab(c) || c == '\r' || c == '\n';
}

namespace text_detail {

template <class Char, class Blank>
constexpr std::basic_string_view<Char> trimLeading(std::basic_string_view<Char> text, Blank blank) {
    std::size_t first = 0;
    while (first < text.size() && blank(text[first])) {
        ++first;
    }
    return text.substr(first);
}

template <class Char, class Blank>
constexpr std::basic_string_view<Char> trimTrailing(std::basic_string_view<Char> text,
                                                    Blank blank) {
    std::size_t end = text.size();
    while (end > 0 && blank(text[end - 1])) {
        --end;
    }
    return text.substr(0, end);
}

template <class Char, class Blank>
constexpr std::basic_string_view<Char> trim(std::basic_string_view<Char> text, Blank blank) {
    return trimTrailing(trimLeading(text, blank), blank);
}

constexpr bool isSpace(char c) {
    return c == ' ';
}

constexpr bool isSpace16(char16_t c) {
    return c == u' ';
}

}  // namespace text_detail

// Each returns the part of text that is left, as a view into it.
constexpr std::string_view trimSpaces(std::string_view text) {
    return text_detail::trim(text, text_detail::isSpace);
}
// The same for UTF-16 text (a text box's); other characters, other blanks included, stay.
constexpr std::u16string_view trimSpaces(std::u16string_view text) {
    return text_detail::trim(text, text_detail::isSpace16);
}
constexpr std::string_view trimTrailingSpaces(std::string_view text) {
    return text_detail::trimTrailing(text, text_detail::isSpace);
}
constexpr std::string_view trimSpacesTabs(std::string_view text) {
    return text_detail::trim(text, isSpaceOrTab);
}
constexpr std::string_view trimSpacesTabsCrLf(std::string_view text) {
    return text_detail::trim(text, isSpaceTabCrLf);
}
constexpr std::string_view trimLeadingSpacesTabsCrLf(std::string_view text) {
    return text_detail::trimLeading(text, isSpaceTabCrLf);
}

// Whether text holds nothing but spaces, tabs, CR and LF; true for an empty text.
constexpr bool isAllSpacesTabsCrLf(std::string_view text) {
    return trimLeadingSpacesTabsCrLf(text).empty();
}

// ---- Letter case of protocol words and names.

constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string asciiLowered(std::string text) {
    for (char& c : text) {
        c = asciiLower(c);
    }
    return text;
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
