#include "config/values.h"

#include <charconv>
#include <cmath>

#include "common/text.h"
#include "config/profile.h"

namespace tallyhawk {

double numberFromText(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isSpaceTabCrLf(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    bool point = false;
    bool any = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            any = true;
        } else if (c == '.' && !point) {
            digits += c;
            point = true;
        } else {
            break;
        }
    }
    if (!any) {
        return 0;
    }
    if (digits.front() == '.') {
        digits.insert(digits.begin(), '0');
    }
    if (digits.back() == '.') {
        digits.pop_back();
    }
    double v = 0;
    auto r =
        std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range) {
        v = HUGE_VAL;
    }
    return negative ? -v : v;
}

long long intervalFromText(const std::string& text, std::string* note) {
    auto use = [&](long long seconds, const std::string& why) {
        if (note) {
            *note = why.empty() ? std::string()
                                : "\"Interval\" is \"" + text + "\", " + why + ": checking every " +
                                      numberText(seconds) + " seconds";
        }
        return seconds;
    };
    // An optional sign, then digits and nothing else ("2.5", "1e9", "12x" and "nan" are not
    // whole numbers of seconds).
    const std::size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const bool digitsOnly =
        text.size() > sign && text.find_first_not_of("0123456789", sign) == std::string::npos;
    long long seconds = 0;
    if (!digitsOnly ||
        std::from_chars(text.data() + sign, text.data() + text.size(), seconds).ec != std::errc()) {
        return use(kDefaultIntervalSeconds, "not a whole number of seconds");
    }
    if (text[0] == '-') {
        seconds = -seconds;
    }
    if (seconds < kMinIntervalSeconds) {
        return use(kMinIntervalSeconds, "below " + numberText(kMinIntervalSeconds) + " seconds");
    }
    return use(seconds, {});
}

std::string numberText(long long n) {
    return std::to_string(n);
}

const char* onOff(bool on) {
    return on ? "ON" : "OFF";
}

std::string GETINI(const std::string& section, const std::string& key, const std::string& def,
                   const std::string& file) {
    return GETPRIVATEPROFILESTRING(section, key, def, file);
}

bool WRITEINI(const std::string& section, const std::string& key, const std::string& value,
              const std::string& file) {
    return WRITEPRIVATEPROFILESTRING(section, key, value, file);
}

}  // namespace tallyhawk
