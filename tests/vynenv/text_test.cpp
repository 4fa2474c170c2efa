// Text shown to a person: control characters from outside become visible
// escapes, everything printable stays as it is.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/vynenv/text.h"

namespace {

using namespace std::string_literals;

TEST(Printable, EscapesEveryControlAndKeepsPrintableText) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    const Case cases[] = {
        {"plain text", "m_1  2024-01-01  Hello", "m_1  2024-01-01  Hello"},
        {"tab stays", "a\tb", "a\tb"},
        {"forged line", "title\nm_2  t  forged", "title\\nm_2  t  forged"},
        {"carriage return", "ok\rFAKE", "ok\\rFAKE"},
        {"OSC 0 window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"OSC 52 clipboard", "\x1b]52;c;eA==\x1b\\", "\\x1b]52;c;eA==\\x1b\\"},
        {"CSI clear screen", "\x1b[2J", "\\x1b[2J"},
        {"NUL and unit separator", "a\0b\x1f"s, "a\\x00b\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI as UTF-8", "\xc2\x9b" "2J", "\\u009b2J"},
        {"C1 range ends", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        {"no-break space after C1 kept", "\xc2\xa0", "\xc2\xa0"},
        {"lone CSI byte", "\x9b" "2J", "\xef\xbf\xbd" "2J"},
        {"truncated sequence", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
        {"printable UTF-8 kept", "caf\xc3\xa9 \xe2\x80\x94 \xe6\xbc\xa2 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x80\x94 \xe6\xbc\xa2 \xf0\x9f\x98\x80"},
        {"backslash kept", "C:\\dir\\x1b", "C:\\dir\\x1b"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(vynenv::Printable(c.in), c.want) << c.name;
}

TEST(PrintableJSON, EscapesWhatJSONLeavesRawAndKeepsTheDocument) {
    struct Case {
        const char* name;
        std::string in, want;
        // Only these results are parsed back, because nlohmann's parser rejects invalid UTF-8, so
        // the invalid-byte case is checked as bytes alone.
        bool validUTF8;  // then the result reads back as the same document
    };
    const Case cases[] = {
        {"already escaped controls untouched", R"({"error":"a\u001b]0;x\u0007\n"})",
         R"({"error":"a\u001b]0;x\u0007\n"})", true},
        {"C1 and DEL", "{\"error\":\"\xc2\x9b" "2J\x7f\"}", R"({"error":"\u009b2J\u007f"})", true},
        {"printable UTF-8 kept", "{\"message\":\"session expired \xe2\x80\x94 run\"}",
         "{\"message\":\"session expired \xe2\x80\x94 run\"}", true},
        {"invalid byte", "{\"error\":\"\x9b\"}", "{\"error\":\"\xef\xbf\xbd\"}", false},
    };
    for (const Case& c : cases) {
        const std::string got = vynenv::PrintableJSON(c.in);
        EXPECT_EQ(got, c.want) << c.name;
        if (c.validUTF8) {
            EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(c.in)) << c.name;
        }
    }
}

}  // namespace
