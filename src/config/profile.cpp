#include "config/profile.h"

#include <string_view>

#include "common/text.h"
#include "config/atomic_file.h"

namespace tallyhawk {

namespace {

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string cutAtZero(const std::string& s) {
    return s.substr(0, s.find('\0'));
}

enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string name;         // trimmed section or key name
    std::size_t valueAt = 0;  // for keys: offset of the value (just after '=')
};

Parsed classify(const std::string& text) {
    Parsed p;
    std::size_t i = 0;
    while (i < text.size() && isSpaceOrTab(text[i])) {
        ++i;
    }
    if (i == text.size() || text[i] == ';') {
        return p;
    }
    if (text[i] == '[') {
        std::size_t close = text.find(']', i + 1);
        std::size_t end = close == std::string::npos ? text.size() : close;
        p.kind = Kind::Section;
        p.name = trimSpacesTabs(std::string_view(text).substr(i + 1, end - i - 1));
        return p;
    }
    std::size_t eq = text.find('=', i);
    if (eq == std::string::npos) {
        return p;
    }
    p.name = trimSpacesTabs(std::string_view(text).substr(i, eq - i));
    if (p.name.empty()) {
        return p;
    }
    p.kind = Kind::Key;
    p.valueAt = eq + 1;
    return p;
}

std::string readValue(const std::string& raw, std::size_t maxBytes) {
    std::string v(trimSpacesTabs(raw));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    v = cutAtZero(v);
    if (v.size() > maxBytes) {
        v.resize(maxBytes);
    }
    return v;
}

bool hasLineBreak(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

bool isStorableSection(const std::string& section) {
    return section.find_first_of(std::string("\r\n]\0", 4)) == std::string::npos;
}

bool isStorableKey(const std::string& key) {
    if (key.find_first_of(std::string("\r\n=\0", 4)) != std::string::npos) {
        return false;
    }
    const std::string_view name = trimSpacesTabs(key);
    // A key that would read back as a comment or a section line is no key.
    return !name.empty() && name.front() != ';' && name.front() != '[';
}

bool isStorableValue(const std::string& value) {
    return !hasLineBreak(cutAtZero(value));
}

ProfileDocument::ProfileDocument(std::string lineEnd) : lineEnd_(std::move(lineEnd)) {}

ProfileDocument ProfileDocument::parse(const std::string& all) {
    ProfileDocument doc;
    std::string_view bytes(all);
    if (bytes.starts_with(kUtf8Bom)) {
        doc.bom_ = kUtf8Bom;
        bytes.remove_prefix(doc.bom_.size());
    }
    bool styleSeen = false;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t e = bytes.find_first_of("\r\n", pos);
        Line line;
        if (e == std::string_view::npos) {
            line.text = bytes.substr(pos);
            pos = bytes.size();
        } else {
            // Any CR ends a line, as LF does; CRs straight before an LF end it together with
            // the LF (CR LF, and the CR CR LF that some transfers make of it).
            std::size_t after = e;
            while (after < bytes.size() && bytes[after] == '\r') {
                ++after;
            }
            if (after < bytes.size() && bytes[after] == '\n') {
                ++after;
            } else if (bytes[e] == '\r') {
                after = e + 1;  // lone CRs each end a line of their own
            }
            line.text = bytes.substr(pos, e - pos);
            line.end = bytes.substr(e, after - e);
            pos = after;
            if (!styleSeen) {
                doc.lineEnd_ = line.end;
                styleSeen = true;
            }
        }
        doc.lines_.push_back(std::move(line));
    }
    return doc;
}

std::string ProfileDocument::value(const std::string& section, const std::string& key,
                                   std::size_t maxBytes, bool* found) const {
    if (found) {
        *found = false;
    }
    const std::string wantSection(trimSpacesTabs(section));
    const std::string wantKey(trimSpacesTabs(key));
    bool inSection = false;
    for (const Line& line : lines_) {
        Parsed p = classify(line.text);
        if (p.kind == Kind::Section) {
            if (inSection) {
                break;  // a later section of the same name is never looked at
            }
            inSection = sameName(p.name, wantSection);
        } else if (p.kind == Kind::Key && inSection && sameName(p.name, wantKey)) {
            if (found) {
                *found = true;
            }
            return readValue(line.text.substr(p.valueAt), maxBytes);
        }
    }
    return {};
}

bool ProfileDocument::set(const std::string& section, const std::string& key,
                          const std::string& value) {
    const std::string stored = cutAtZero(value);
    if (!isStorableSection(section) || !isStorableKey(key) || hasLineBreak(stored)) {
        return false;
    }
    const std::string wantSection(trimSpacesTabs(section));
    const std::string wantKey(trimSpacesTabs(key));

    // Only the first section of the name counts: find the key there, or where its lines end.
    std::size_t insertAt = lines_.size() + 1;  // > size: no matching section yet
    bool inSection = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        Parsed p = classify(lines_[i].text);
        if (p.kind == Kind::Section) {
            if (inSection) {
                break;
            }
            inSection = sameName(p.name, wantSection);
            if (inSection) {
                insertAt = i + 1;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (p.kind == Kind::Key && sameName(p.name, wantKey)) {
            // Keep the user's spelling of the key and everything before '='.
            lines_[i].text = lines_[i].text.substr(0, p.valueAt) + stored;
            return true;
        }
        if (!trimSpacesTabs(lines_[i].text).empty()) {
            insertAt = i + 1;  // new keys go after the section's last non-blank line
        }
    }

    std::vector<Line> added;
    if (insertAt > lines_.size()) {
        added.push_back({"[" + wantSection + "]", lineEnd_});
        insertAt = lines_.size();
    }
    added.push_back({wantKey + "=" + stored, lineEnd_});
    if (insertAt > 0 && lines_[insertAt - 1].end.empty()) {
        lines_[insertAt - 1].end = lineEnd_;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), added.begin(),
                  added.end());
    return true;
}

bool ProfileDocument::remove(const std::string& section, const std::string& key) {
    const std::string wantSection(trimSpacesTabs(section));
    const std::string wantKey(trimSpacesTabs(key));
    bool inSection = false;
    bool seen = false;  // the first section of the name has begun
    bool removed = false;
    std::vector<Line> kept;
    kept.reserve(lines_.size());
    for (Line& line : lines_) {
        Parsed p = classify(line.text);
        if (p.kind == Kind::Section) {
            inSection = !seen && sameName(p.name, wantSection);
            seen = seen || inSection;
        } else if (inSection && p.kind == Kind::Key && sameName(p.name, wantKey)) {
            removed = true;
            continue;
        }
        kept.push_back(std::move(line));
    }
    lines_ = std::move(kept);
    return removed;
}

std::vector<std::string> ProfileDocument::sectionNames() const {
    std::vector<std::string> names;
    for (const Line& line : lines_) {
        if (Parsed p = classify(line.text); p.kind == Kind::Section) {
            names.push_back(std::move(p.name));
        }
    }
    return names;
}

void ProfileDocument::editSections(
    const std::function<std::optional<std::string>(std::size_t, const std::string&)>& keepAs) {
    std::vector<Line> kept;
    kept.reserve(lines_.size());
    std::size_t index = 0;
    bool keeping = true;  // the lines before the first section
    for (Line& line : lines_) {
        Parsed p = classify(line.text);
        if (p.kind == Kind::Section) {
            const std::optional<std::string> as = keepAs(index++, p.name);
            keeping = as.has_value() && isStorableSection(*as);
            if (keeping && *as != p.name) {
                // Only the name changes; what stands after "]" stays.
                const std::size_t open = line.text.find('[');
                const std::size_t close = line.text.find(']', open);
                line.text = line.text.substr(0, open + 1) + *as +
                            (close == std::string::npos ? "]" : line.text.substr(close));
            }
        }
        if (keeping) {
            kept.push_back(std::move(line));
        }
    }
    lines_ = std::move(kept);
}

std::string ProfileDocument::text() const {
    std::string out = bom_;
    for (const Line& line : lines_) {
        out += line.text;
        out += line.end;
    }
    return out;
}

bool loadProfile(const std::string& file, ProfileDocument& doc, std::string* problem) {
    std::string bytes;
    if (!readWholeFile(file, bytes, problem)) {
        return false;
    }
    doc = ProfileDocument::parse(bytes);  // a missing file: an empty one
    return true;
}

bool updateProfile(const std::string& file, const std::function<bool(ProfileDocument&)>& edit) {
    ProfileDocument doc;
    if (!loadProfile(file, doc)) {
        return false;  // never replace a file we could not read
    }
    if (!edit(doc)) {
        return false;
    }
    return writeFileAtomically(file, doc.text());
}

std::string GETPRIVATEPROFILESTRING(const std::string& section, const std::string& key,
                                    const std::string& def, const std::string& file) {
    ProfileDocument doc;
    if (!loadProfile(file, doc)) {
        return def;
    }
    return profileString(doc, section, key, def);
}

std::string profileString(const ProfileDocument& doc, const std::string& section,
                          const std::string& key, const std::string& def) {
    bool found = false;
    std::string v = doc.value(section, key, kProfileBufferSize - 1, &found);
    if (!v.empty()) {
        return v;
    }
    // A key that is there gives nothing, and so the default as passed. For a missing one the
    // default stands in and loses its trailing blanks, unless nothing else is left of it.
    if (found) {
        return def;
    }
    const std::string_view kept = trimTrailingSpaces(def);
    return kept.empty() ? def : std::string(kept);
}

bool WRITEPRIVATEPROFILESTRING(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& file) {
    if (!isStorableSection(section) || !isStorableKey(key) || !isStorableValue(value)) {
        return false;
    }
    return updateProfile(file, [&](ProfileDocument& doc) { return doc.set(section, key, value); });
}

}  // namespace tallyhawk
