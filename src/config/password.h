// Password scrambling and the form in which the file stores a password.
#pragma once

#include <cstddef>
#include <string>

namespace tallyhawk {

// Byte-wise XOR with the key repeated; its own inverse.
std::string CHARXOR(const std::string& text, const std::string& key);

// The 10-character scrambling key: the build's 5-character text written twice.
std::string cryptKey();

// Stored form of a password: CHARXOR of the clear text, or, when the file could not hold that
// unchanged (a zero byte, CR, LF, blanks or tabs at either end, a surrounding quote pair, or a
// text that starts with the marker itself), the marker kPasswordEscape followed by the
// scrambled bytes in hex. passwordFromStored undoes either form.
inline constexpr const char* kPasswordEscape = "{hex}";
// The escaped form of a long password is longer than other values may be (255 characters of up
// to 4 bytes, in hex: 2045 bytes), so the stored password is read with a buffer of its own.
inline constexpr std::size_t kStoredPasswordBufferSize = 4096;
std::string passwordToStored(const std::string& clear, const std::string& key);
std::string passwordFromStored(const std::string& stored, const std::string& key);

}  // namespace tallyhawk
