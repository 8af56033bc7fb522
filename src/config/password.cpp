#include "config/password.h"

#include <string_view>

#include "common/text.h"

#ifndef TALLYHAWK_CRYPT_KEY
#error "TALLYHAWK_CRYPT_KEY must be set by the build"
#endif

namespace tallyhawk {

namespace {

// What the file can hold unchanged as a value (see passwordToStored).
bool fileHoldsUnchanged(const std::string& s) {
    if (s.empty()) {
        return true;
    }
    if (s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return false;
    }
    if (isSpaceOrTab(s.front()) || isSpaceOrTab(s.back())) {
        return false;
    }
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
        return false;
    }
    return !std::string_view(s).starts_with(kPasswordEscape);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string CHARXOR(const std::string& text, const std::string& key) {
    if (text.empty() || key.empty()) {
        return text;
    }
    std::string r = text;
    for (std::size_t i = 0; i < r.size(); ++i) {
        r[i] = static_cast<char>(static_cast<unsigned char>(r[i]) ^
                                 static_cast<unsigned char>(key[i % key.size()]));
    }
    return r;
}

std::string cryptKey() {
    const std::string text = TALLYHAWK_CRYPT_KEY;
    return text + text;
}

std::string passwordToStored(const std::string& clear, const std::string& key) {
    std::string scrambled = CHARXOR(clear, key);
    if (fileHoldsUnchanged(scrambled)) {
        return scrambled;
    }
    static const char* digits = "0123456789abcdef";
    std::string out = kPasswordEscape;
    for (unsigned char c : scrambled) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string passwordFromStored(const std::string& stored, const std::string& key) {
    std::string_view v(stored);
    const std::string_view marker(kPasswordEscape);
    if (v.starts_with(marker) && (v.size() - marker.size()) % 2 == 0) {
        std::string bytes;
        bool ok = true;
        for (std::size_t i = marker.size(); i < v.size() && ok; i += 2) {
            int hi = hexDigit(v[i]);
            int lo = hexDigit(v[i + 1]);
            ok = hi >= 0 && lo >= 0;
            bytes += static_cast<char>(hi * 16 + lo);
        }
        if (ok) {
            return CHARXOR(bytes, key);
        }
    }
    return CHARXOR(stored, key);  // a hand-written value that merely looks escaped reads as is
}

}  // namespace tallyhawk
