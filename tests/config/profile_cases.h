// Profile files and what the profile layer makes of them: what GETINI reads from each, and the
// bytes after a few WRITEINI calls. Shared by the layer's own tests and by the comparison with
// the profile functions of Windows.
#pragma once

#include <string>
#include <vector>

namespace tallyhawk::test {

struct ProfileRead {
    std::string section, key, def;
    std::string want;  // what GETINI gives
};

struct ProfileWrite {
    std::string section, key, value;
};

struct ProfileCase {
    std::string name;
    std::string file;                  // the bytes before
    std::vector<ProfileRead> reads;    // GETINI on them
    std::vector<ProfileWrite> writes;  // then these WRITEINI calls, each of which succeeds
    std::string after;                 // the bytes afterwards
};

inline std::vector<ProfileCase> profileCases() {
    const std::string longValue(1500, 'x');
    const std::string handEdited =
        "; written by hand\r\n"
        "orphan=before any section\r\n"
        "\r\n"
        "  [ Options ]  \r\n"
        "  Interval   =   300  \r\n"
        "\tSOUND\t=\t\"C:\\My Sounds\\ding.wav\"\r\n"
        "; Splash=OFF\r\n"
        "quoted1='  keep inner blanks  '\r\n"
        "mismatched=\"abc'\r\n"
        "lonequote=\"\r\n"
        "eq=a=b=c\r\n"
        "no equals sign here\r\n"
        "\r\n"
        "[1/16]\r\n"
        "account=Home\r\n"
        "[options]\r\n"
        "Interval=999\r\n"
        "Late=second section of the same name\r\n";
    // A rewrite keeps comments, unknown lines, the user's spelling and the CR LF line ends.
    std::string handEditedAfter = handEdited;
    handEditedAfter.replace(handEditedAfter.find("  Interval   =   300  "), 22, "  Interval   =60");
    handEditedAfter.replace(handEditedAfter.find("account=Home\r\n"), 14,
                            "account=Home\r\nMailBox=0\r\n");
    handEditedAfter += "[New]\r\nKey=v\r\n";
    const std::string bom = "\xEF\xBB\xBF";
    auto inS = [](std::vector<std::pair<std::string, std::string>> keyWant) {
        std::vector<ProfileRead> reads;
        for (auto& [key, want] : keyWant) {
            reads.push_back({"S", key, "-", want});
        }
        return reads;
    };

    return {
        {"missing, empty and long values",
         "[S]\nempty=\nblank=  \t \nk=v\n[T]\nlong=" + longValue + "\n",
         {
             {"S", "empty", "def", "def"},
             {"S", "blank", "def", "def"},
             {"S", "missing", "def", "def"},
             {"Nope", "k", "def", "def"},
             {"T", "k", "def", "def"},  // keys belong to their own section only
             {"S", "k", "def", "v"},
             {"T", "long", "", longValue.substr(0, 1023)},
             // For a missing key the default loses its trailing blanks (not tabs); one that
             // is nothing but blanks comes back as passed. A key that is there but empty
             // gives the default exactly as passed.
             {"S", "missing", "  d  ", "  d"},
             {"S", "missing", "d\t", "d\t"},
             {"S", "missing", "   ", "   "},
             {"S", "empty", "  d  ", "  d  "},
             {"S", "blank", " d ", " d "},
         },
         {},
         "[S]\nempty=\nblank=  \t \nk=v\n[T]\nlong=" + longValue + "\n"},
        {"hand-edited",
         handEdited,
         {
             {"Options", "Interval", "-", "300"},
             {"OPTIONS", "interval", "-", "300"},  // first match wins; names in any case
             {"Options", "Sound", "-", "C:\\My Sounds\\ding.wav"},
             {"Options", "Splash", "-", "-"},  // commented out
             {"Options", "quoted1", "-", "  keep inner blanks  "},
             {"Options", "mismatched", "-", "\"abc'"},
             {"Options", "lonequote", "-", "\""},
             {"Options", "eq", "-", "a=b=c"},
             {"Options", "Late", "-", "-"},  // only the first section of a name counts
             {"1/16", "Account", "-", "Home"},
             {"", "orphan", "-", "-"},
         },
         {{"options", "INTERVAL", "60"}, {"1/16", "MailBox", "0"}, {"New", "Key", "v"}},
         handEditedAfter},
        // Files as other editors and transfers leave them: a rewrite keeps every byte the
        // write did not change, the line ends included.
        {"CR CR LF",
         "[S]\r\r\nk=ON\r\r\nm=x\r\r\n",
         inS({{"k", "ON"}, {"m", "x"}}),
         {{"S", "n", "1"}},
         "[S]\r\r\nk=ON\r\r\nm=x\r\r\nn=1\r\r\n"},
        {"stray CR before one line end",
         "[S]\nk=ON\r\nm=x\n",
         inS({{"k", "ON"}, {"m", "x"}}),
         {{"S", "k", "OFF"}},
         "[S]\nk=OFF\r\nm=x\n"},
        {"lone CR line ends",
         "; old\r[S]\rk=ON\r\rm=x",
         inS({{"k", "ON"}, {"m", "x"}}),
         {{"S", "n", "1"}},
         "; old\r[S]\rk=ON\r\rm=x\rn=1\r"},
        {"byte-order mark",
         bom + "[S]\r\nk=ON\r\n",
         inS({{"k", "ON"}}),
         {{"S", "k", "OFF"}},
         bom + "[S]\r\nk=OFF\r\n"},
        {"byte-order mark, new key",
         bom + "[S]\nk=ON\n[T]\n",
         inS({{"k", "ON"}}),
         {{"S", "n", "1"}},
         bom + "[S]\nk=ON\nn=1\n[T]\n"},
        {"section twice: a key of the first copy",
         "[S]\nk=1\n[T]\nt=0\n[s]\nk=2\nlate=3\n",
         inS({{"k", "1"}, {"late", "-"}, {"t", "-"}}),
         {{"S", "k", "5"}},
         "[S]\nk=5\n[T]\nt=0\n[s]\nk=2\nlate=3\n"},
        {"section twice: a key only the second copy has",
         "[S]\nk=1\n\n[ s ]\nlate=3\n",
         inS({{"late", "-"}}),
         {{"S", "late", "4"}},
         "[S]\nk=1\nlate=4\n\n[ s ]\nlate=3\n"},
        {"new keys go to the end of their section",
         "[A]\nx=1\n; about B\n\n[B]\ny=2",  // LF, no final line end
         {},
         {{"A", "z", "3"}, {"B", "w", "4"}, {"C", "v", "5"}},
         "[A]\nx=1\n; about B\nz=3\n\n[B]\ny=2\nw=4\n[C]\nv=5\n"},
    };
}

// Writes WRITEINI refuses, leaving the file as it was: a value, section or key that would not
// stay one line or would read back as something else.
inline std::vector<ProfileWrite> refusedProfileWrites() {
    return {
        {"S", "k", "a\rb"},
        {"S", "k", "a\nb"},
        {"S", "k", "\r\n"},
        {"S]x", "k", "v"},
        {"S\n", "k", "v"},
        {"S", "k=x", "v"},
        {"S", "k\r", "v"},
        {"S", "", "v"},
        {"S", "  ", "v"},
        {"S", ";k", "v"},
        {"S", " [k", "v"},
        {std::string("S\0x", 3), "k", "v"},
        {"S", std::string("k\0", 2), "v"},
    };
}

}  // namespace tallyhawk::test
