#include "auth/json_fields.h"

#include <cstdint>

namespace tallyhawk {

namespace {

constexpr int kMaxDepth = 8;

class Reader {
  public:
    explicit Reader(std::string_view text) : t_(text) {}

    void blanks() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) {
            ++i_;
        }
    }
    bool at(char c) {
        blanks();
        return i_ < t_.size() && t_[i_] == c;
    }
    bool take(char c) {
        if (!at(c)) {
            return false;
        }
        ++i_;
        return true;
    }
    bool end() {
        blanks();
        return i_ == t_.size();
    }

    static void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool hex4(std::uint32_t& v) {
        if (i_ + 4 > t_.size()) {
            return false;
        }
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    bool string(std::string& out) {
        if (!take('"')) {
            return false;
        }
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') {
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) {
                return false;
            }
            const char e = t_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp)) {
                    return false;
                }
                if (cp >= 0xD800 && cp < 0xDC00) {
                    std::uint32_t low = 0;
                    if (i_ + 2 > t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') {
                        return false;
                    }
                    i_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low >= 0xE000) {
                        return false;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return false;
                }
                appendUtf8(out, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    // A number or a literal, kept as written.
    bool bare(std::string& out) {
        blanks();
        const std::size_t start = i_;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' ||
                c == '.' || c == 'E') {
                ++i_;
            } else {
                break;
            }
        }
        out.assign(t_.substr(start, i_ - start));
        if (out == "true" || out == "false" || out == "null") {
            return true;
        }
        // JSON's number: -? digits (. digits)? ([eE] [+-]? digits)?
        std::size_t k = 0;
        auto digits = [&] {
            const std::size_t from = k;
            while (k < out.size() && out[k] >= '0' && out[k] <= '9') {
                ++k;
            }
            return k > from;
        };
        if (k < out.size() && out[k] == '-') {
            ++k;
        }
        if (!digits()) {
            return false;
        }
        if (k < out.size() && out[k] == '.') {
            ++k;
            if (!digits()) {
                return false;
            }
        }
        if (k < out.size() && (out[k] == 'e' || out[k] == 'E')) {
            ++k;
            if (k < out.size() && (out[k] == '+' || out[k] == '-')) {
                ++k;
            }
            if (!digits()) {
                return false;
            }
        }
        return k == out.size();
    }

    // Any value; nested ones only checked. nested tells which it was.
    bool value(std::string& out, bool& nested, int depth) {
        nested = false;
        if (at('"')) {
            return string(out);
        }
        if (at('{') || at('[')) {
            nested = true;
            return depth < kMaxDepth && skipNested(depth + 1);
        }
        return bare(out);
    }

    bool skipNested(int depth) {
        const bool object = at('{');
        const char close = object ? '}' : ']';
        ++i_;
        if (take(close)) {
            return true;
        }
        do {
            std::string scratch;
            bool nested = false;
            if (object) {
                if (!string(scratch) || !take(':')) {
                    return false;
                }
                scratch.clear();
            }
            if (!value(scratch, nested, depth)) {
                wipe(scratch);
                return false;
            }
            wipe(scratch);
        } while (take(','));
        return take(close);
    }

  private:
    std::string_view t_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<JsonFields> JsonFields::parse(std::string_view text) {
    Reader r(text);
    if (!r.take('{')) {
        return std::nullopt;
    }
    JsonFields fields;
    if (!r.take('}')) {
        do {
            std::string name;
            std::string value;
            bool nested = false;
            if (!r.string(name) || !r.take(':') || !r.value(value, nested, 1)) {
                wipe(value);
                return std::nullopt;
            }
            if (!nested) {
                fields.members_.emplace_back(std::move(name), SecretText(std::move(value)));
            }
        } while (r.take(','));
        if (!r.take('}')) {
            return std::nullopt;
        }
    }
    if (!r.end()) {
        return std::nullopt;
    }
    return fields;
}

const SecretText* JsonFields::find(std::string_view name) const {
    for (const auto& [n, v] : members_) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

std::string JsonFields::text(std::string_view name) const {
    const SecretText* v = find(name);
    return v ? v->str() : std::string();
}

}  // namespace tallyhawk
