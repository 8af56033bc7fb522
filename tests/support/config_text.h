// A configuration file's text as tests compare it.
#pragma once

#include <regex>
#include <string>

namespace tallyhawk::test {

// The text without the "Date" and "Time" lines of the start or save that wrote it.
inline std::string withoutStamp(const std::string& text) {
    static const std::regex stamp("(Date=\\d\\d\\.\\d\\d\\.\\d\\d|Time=\\d\\d:\\d\\d:\\d\\d)\n");
    return std::regex_replace(text, stamp, "");
}

}  // namespace tallyhawk::test
