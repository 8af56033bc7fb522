// The profile-file layer: reads and writes INI files as bytes.
//
// "[section]" lines open sections, "key=value" lines belong to the last one. Names match
// case-insensitively (ASCII) and are trimmed of blanks. Comment lines (";") and every other line
// survive a rewrite untouched, and a rewrite keeps the file's own line ends. Each write replaces
// the whole file in one atomic step, so a crash leaves the old file or the new one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyhawk {

// Size of the read buffer: a value reads back as at most its first kProfileBufferSize - 1 bytes.
inline constexpr std::size_t kProfileBufferSize = 1024;

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

#ifdef _WIN32
inline constexpr const char* kPlatformLineEnd = "\r\n";
#else
inline constexpr const char* kPlatformLineEnd = "\n";
#endif

// Whether a text can be a section name / key name / value in a file of this layer.
bool isStorableSection(const std::string& section);
bool isStorableKey(const std::string& key);
bool isStorableValue(const std::string& value);  // no CR or LF (a zero byte ends the value)

// One profile file in memory, line by line. LF, CR LF, CR CR LF and a lone CR all end a line;
// a UTF-8 byte-order mark at the start is no part of the first line. Only the first section of
// a name is read and written; later ones are kept as they are.
class ProfileDocument {
  public:
    explicit ProfileDocument(std::string lineEnd = kPlatformLineEnd);
    static ProfileDocument parse(const std::string& bytes);

    // The value of the first matching key: trimmed of blanks and tabs, a surrounding pair of
    // matching quotes removed, cut at a zero byte and at maxBytes. Empty when missing or empty;
    // found (when given) tells the two apart.
    std::string value(const std::string& section, const std::string& key,
                      std::size_t maxBytes = kProfileBufferSize - 1, bool* found = nullptr) const;
    // Replaces the first matching key's value, or appends the key at the end of its section, or
    // appends section and key at the end. Nothing from the value's first zero byte on is stored.
    // False (nothing changed) for a name or value that cannot be stored.
    bool set(const std::string& section, const std::string& key, const std::string& value);

    // Removes every line of the key from the first section of the name. False when none was there.
    bool remove(const std::string& section, const std::string& key);
    // The names of the sections in file order, one per "[section]" line (trimmed, as written).
    std::vector<std::string> sectionNames() const;
    // Goes through the sections in file order: keepAs(i, name) gives the name under which
    // section i (counted from 0 in file order) stays, or nothing to drop it with all its lines.
    // A renamed section keeps its lines; the lines before the first section always stay.
    void editSections(
        const std::function<std::optional<std::string>(std::size_t, const std::string&)>& keepAs);

    std::string text() const;
    const std::string& lineEnd() const { return lineEnd_; }

  private:
    struct Line {
        std::string text;  // without its line end
        std::string end;   // "\n", "\r\n", "\r\r\n", "\r" or "" (last line without one)
    };
    std::vector<Line> lines_;
    std::string lineEnd_;
    std::string bom_;  // a UTF-8 byte-order mark the file starts with, kept for the rewrite
};

// Reads the file into doc. A missing file reads as an empty document (with the platform's line
// ends); false when something exists at the path that cannot be read as a file, and then
// problem (when given) says why ("Is a directory", "Permission denied", ...). Never waits for
// a writer, also when the path is a FIFO.
bool loadProfile(const std::string& file, ProfileDocument& doc, std::string* problem = nullptr);

// Loads the file, lets edit change it and writes it back atomically. Edit returns false to
// write nothing. False when the file could not be read or written, or edit refused.
bool updateProfile(const std::string& file, const std::function<bool(ProfileDocument&)>& edit);

// What GETPRIVATEPROFILESTRING gives for a document already read.
std::string profileString(const ProfileDocument& doc, const std::string& section,
                          const std::string& key, const std::string& def);

// The two profile functions that GETINI and WRITEINI hand their arguments to.
// Reading gives the default for a missing file, section or key, without its trailing blanks
// (unless it is nothing but blanks), and for a key with an empty value exactly as passed.
std::string GETPRIVATEPROFILESTRING(const std::string& section, const std::string& key,
                                    const std::string& def, const std::string& file);
bool WRITEPRIVATEPROFILESTRING(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& file);

}  // namespace tallyhawk
