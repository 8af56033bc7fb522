// Clear-text passwords that are overwritten before their memory is let go, so that the copies a
// visit makes do not linger in freed memory, where a core dump or a reader of the process's
// memory would find them. Header-only, without Qt and without anything else of ours.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace tallyhawk {

// Overwrites every byte of the text's buffer, then empties it.
inline void wipe(std::string& text) {
    text.resize(text.capacity());  // the bytes past the end may hold an older, longer text
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[i] = 0;
    }
    text.clear();
}

// A std::string that wipes itself when it goes, and wipes what it was moved from.
class SecretText {
  public:
    SecretText() = default;
    SecretText(std::string text) : text_(std::move(text)) {}  // NOLINT: takes over the text
    SecretText(const char* text) : text_(text) {}             // NOLINT: a literal in tests
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
    SecretText& operator=(SecretText other) noexcept {
        text_.swap(other.text_);  // the old text goes, wiped, with other
        return *this;
    }
    ~SecretText() { wipe(text_); }

    const std::string& str() const { return text_; }
    operator const std::string&() const { return text_; }  // NOLINT: reads as the text it holds
    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }

    bool operator==(const SecretText& other) const { return text_ == other.text_; }

  private:
    std::string text_;
};

}  // namespace tallyhawk
