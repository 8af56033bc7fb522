// The profile-file reader on any bytes a configuration file may hold: every byte survives a
// rewrite, a value reads back within its bounds, and a value set reads back as set, also from
// the file's new text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/profile.h"

using namespace tallyhawk;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool trimmedName(const std::string& s) {
    return !s.empty() && s.front() != ' ' && s.front() != '\t' && s.back() != ' ' &&
           s.back() != '\t';
}

// A value that reads back exactly as written: no blanks at its ends, no quotes around it.
bool plainValue(const std::string& v) {
    if (v.size() >= kProfileBufferSize || v.find('\0') != std::string::npos) {
        return false;
    }
    if (v.empty()) {
        return true;
    }
    return trimmedName(v) && v.front() != '"' && v.front() != '\'';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeRandomLengthString(32);
    const std::string key = in.ConsumeRandomLengthString(32);
    const std::string value = in.ConsumeRandomLengthString(2048);
    const std::string file = in.ConsumeRemainingBytesAsString();

    ProfileDocument doc = ProfileDocument::parse(file);
    check(doc.text() == file);

    bool found = false;
    const std::string before = doc.value(section, key, kProfileBufferSize - 1, &found);
    check(before.size() < kProfileBufferSize && before.find('\0') == std::string::npos);
    check(found || before.empty());

    const bool storable = isStorableSection(section) && isStorableKey(key) &&
                          isStorableValue(value);
    check(doc.set(section, key, value) == storable);
    if (storable && trimmedName(section) && trimmedName(key) && plainValue(value)) {
        check(doc.value(section, key) == value);
        check(ProfileDocument::parse(doc.text()).value(section, key) == value);
    }
    return 0;
}
