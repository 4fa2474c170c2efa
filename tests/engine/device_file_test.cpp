/*
 * Tests the device file format and the public key hex helpers. write_device_file must produce
 * exact pretty-printed JSON with a fixed escaping policy, and parse_device_file must read back any
 * identity it wrote. The parser must also accept or reject a wide range of JSON shapes, each with
 * a specific failure text. Cases are table-driven under SCOPED_TRACE, so a failing row is named.
 * Failures are checked through the what() text of engine::Failure: by substring for parsing and by
 * exact match for hex decoding.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/lib/device_file.h"

namespace {

using engine::DeviceFile;
using engine::Failure;

// The public key text written into every generated file; the tests only need it to come back
// unchanged.
const std::string kPk = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

std::string file_with_identity(const std::string& escaped) {
    // Builds the exact bytes the writer must emit: two-space indent, identity before public_key, a
    // space after each colon, and no newline after the closing brace.
    return "{\n  \"identity\": \"" + escaped + "\",\n  \"public_key\": \"" + kPk + "\"\n}";
}

struct WriteCase {
    const char* name;
    std::string identity;
    std::string escaped;  // how the identity must appear between the quotes
};

TEST(DeviceFileWrite, ExactBytes) {
    const std::vector<WriteCase> cases = {
        {"plain", "alice", "alice"},
        {"quotation mark", "a\"b", "a\\\"b"},
        {"reverse solidus", "a\\b", "a\\\\b"},
        {"tab", "a\tb", "a\\tb"},
        {"short escapes", std::string("\b\n\f\r"), "\\b\\n\\f\\r"},
        {"other control characters", std::string("\x01\x1f", 2) + std::string(1, '\0'), "\\u0001\\u001f\\u0000"},
        {"html characters and solidus", "<a href=\"/x\">&amp;</a>", "<a href=\\\"/x\\\">&amp;</a>"},
        {"DEL", "\x7f", "\x7f"},
        {"non-ASCII", "Zoë 日本 \xF0\x9F\x98\x80", "Zoë 日本 \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = engine::write_device_file({c.identity, kPk});
        EXPECT_EQ(out, file_with_identity(c.escaped));
        // The last byte must be the brace itself, so any trailing newline fails here.
        EXPECT_EQ(out.back(), '}');
    }
}

// Round trip through writer and parser, rather than exact bytes.
TEST(DeviceFileWrite, ReadsBackEveryCharacter) {
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(char(c));
    // Added on its own because the loop starts at 1; the identity then carries an embedded zero
    // byte that must survive writing and parsing.
    all.push_back('\0');
    all += "é€😀";
    // Covers the all-characters string, a single character, and 128 bytes.
    for (const std::string& id : {all, std::string("x"), std::string(128, 'q')}) {
        DeviceFile f = engine::parse_device_file(engine::write_device_file({id, kPk}));
        EXPECT_EQ(f.identity, id);
        EXPECT_EQ(f.public_key, kPk);
    }
}

struct ReadCase {
    const char* name;
    std::string input;
    std::string identity;  // expected when error is empty
    std::string error;     // a part of the failure text
};

// nested(3) is "[[[]]]". Used as the value of "x" inside the outer object, nested(127) gives 128
// levels in total, counting the object.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(DeviceFileRead, Shapes) {
    // A compact public_key member with value "ab"; this is why the success branch expects "ab" for
    // every row but the written form.
    const std::string pk = "\"public_key\":\"ab\"";
    // The object form may list members in any order and may carry extra members of any type, even
    // repeated ones; only identity and public_key may not repeat. A two-element array in field
    // order is also accepted. White space is only space, tab, CR and LF, so a form feed or byte
    // order mark fails. Depth is capped at 128. Strings must be valid UTF-8 without raw control
    // bytes, and a lone surrogate fails. In "01" the number ends at 0, so the 1 is found where a
    // separator is expected.
    const std::vector<ReadCase> cases = {
        {"written form", file_with_identity("alice"), "alice", ""},
        {"members in the other order", "{" + pk + ",\"identity\":\"bob\"}", "bob", ""},
        {"white space everywhere", " \t\r\n{ \"identity\" :\n\"a\" , " + pk + " }\r\n\t ", "a", ""},
        {"extra members of every kind",
         "{\"x\":1,\"identity\":\"a\",\"y\":[true,false,null,-0.5e+3,{\"z\":\"\\u00e9\"}]," + pk + ",\"w\":{}}", "a",
         ""},
        {"extra member named twice", "{\"x\":1,\"x\":2,\"identity\":\"a\"," + pk + "}", "a", ""},
        {"escaped member name", "{\"\\u0069dentity\":\"a\"," + pk + "}", "a", ""},
        {"escapes decoded", "{\"identity\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"," + pk + "}",
         "\"\\/\b\f\n\r\té\xF0\x9F\x98\x80", ""},
        {"nesting of 128 levels", "{\"x\":" + nested(127) + ",\"identity\":\"a\"," + pk + "}", "a", ""},
        {"nesting of 129 levels", "{\"x\":" + nested(128) + ",\"identity\":\"a\"," + pk + "}", "",
         "recursion limit"},
        {"identity twice", "{\"identity\":\"a\",\"identity\":\"b\"," + pk + "}", "", "duplicate field `identity`"},
        {"public_key twice", "{\"identity\":\"a\"," + pk + "," + pk + "}", "", "duplicate field `public_key`"},
        {"public_key missing", "{\"identity\":\"a\"}", "", "missing field `public_key`"},
        {"identity missing", "{" + pk + "}", "", "missing field `identity`"},
        {"empty object", "{}", "", "missing field `identity`"},
        {"text after the value", file_with_identity("a") + "x", "", "trailing characters"},
        {"second value", file_with_identity("a") + "{}", "", "trailing characters"},
        {"identity not a string", "{\"identity\":5," + pk + "}", "", "invalid type: number, expected a string"},
        {"public_key null", "{\"identity\":\"a\",\"public_key\":null}", "", "expected a string"},
        {"array of two strings", "[\"carol\",\"ab\"]", "carol", ""},
        {"array with spaces", " [ \"carol\" , \"ab\" ] ", "carol", ""},
        {"array of one", "[\"carol\"]", "", "invalid length 1, expected struct DeviceFile with 2 elements"},
        {"empty array", "[]", "", "invalid length 0, expected struct DeviceFile with 2 elements"},
        {"array of three", "[\"carol\",\"ab\",\"x\"]", "", "invalid length 3"},
        {"array with a number", "[\"carol\",7]", "", "expected a string"},
        {"string", "\"alice\"", "", "invalid type: string, expected struct DeviceFile"},
        {"number", "42", "", "invalid type: number, expected struct DeviceFile"},
        {"null", "null", "", "invalid type: null, expected struct DeviceFile"},
        {"boolean", "true", "", "invalid type: boolean, expected struct DeviceFile"},
        {"empty input", "", "", "EOF while parsing a value"},
        {"only white space", " \n", "", "EOF while parsing a value"},
        {"cut short", "{\"identity\":\"a\"", "", "EOF while parsing an object"},
        {"trailing comma", "{\"identity\":\"a\"," + pk + ",}", "", "key must be a string"},
        {"trailing comma in array", "[\"a\",\"b\",]", "", "expected value"},
        {"single quotes", "{'identity':'a'}", "", "key must be a string"},
        {"form feed is no white space", "\f" + file_with_identity("a"), "", "expected value"},
        {"byte order mark", "\xEF\xBB\xBF" + file_with_identity("a"), "", "expected value"},
        {"raw control character", "{\"identity\":\"a\tb\"," + pk + "}", "", "control character"},
        {"unknown escape", "{\"identity\":\"\\x\"," + pk + "}", "", "invalid escape"},
        {"lone surrogate", "{\"identity\":\"\\ud83d\"," + pk + "}", "", "surrogate"},
        {"invalid UTF-8", "{\"identity\":\"\xC3\x28\"," + pk + "}", "", "invalid UTF-8"},
        {"overlong UTF-8", "{\"identity\":\"\xC0\xAF\"," + pk + "}", "", "invalid UTF-8"},
        {"number with leading zero", "{\"x\":01,\"identity\":\"a\"," + pk + "}", "", "expected `,` or `}`"},
        {"number without digits", "{\"x\":-,\"identity\":\"a\"," + pk + "}", "", "invalid number"},
        {"bad literal", "{\"x\":nul,\"identity\":\"a\"," + pk + "}", "", "expected value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            DeviceFile f;
            // On the first unexpected throw, ASSERT_NO_THROW ends the whole test, not just this
            // row.
            ASSERT_NO_THROW(f = engine::parse_device_file(c.input));
            EXPECT_EQ(f.identity, c.identity);
            // Only the written-form row is built with file_with_identity and therefore carries
            // kPk.
            EXPECT_EQ(f.public_key, c.name == std::string("written form") ? kPk : "ab");
        } else {
            try {
                engine::parse_device_file(c.input);
                // Reached only if parsing returned. A thrown exception that is not a Failure
                // escapes the catch and fails the test.
                ADD_FAILURE() << "parsed";
            } catch (const Failure& e) {
                // Matched as a substring, so only the distinctive part of each message is pinned.
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
}

// The parser accepts an empty identity and one of 300 bytes; the array form keeps these inputs
// short.
TEST(DeviceFileRead, IdentityIsTakenAsStored) {
    // Lengths are only checked when the engine creates a device.
    EXPECT_EQ(engine::parse_device_file("[\"\",\"\"]").identity, "");
    std::string long_id(300, 'x');
    EXPECT_EQ(engine::parse_device_file("[\"" + long_id + "\",\"\"]").identity, long_id);
}

TEST(PublicKeyHex, Encode) {
    EXPECT_EQ(engine::encode_hex(mls::Bytes{}), "");
    // Lowercase, two digits per byte, leading zeros kept.
    EXPECT_EQ(engine::encode_hex(mls::Bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff}), "00017f80abff");
}

TEST(PublicKeyHex, Decode) {
    struct Case {
        std::string hex;
        mls::Bytes bytes;
        std::string error;
    };
    // Either case decodes. Length is checked before the digits: 63 'a's are all valid digits but
    // fail as odd length. A leading space or an "0x" prefix counts as invalid.
    const std::vector<Case> cases = {
        {"", {}, ""},
        {"00ff", {0x00, 0xff}, ""},
        {"ABcdEf", {0xab, 0xcd, 0xef}, ""},
        {"a", {}, "public key hex is odd length"},
        {std::string(63, 'a'), {}, "public key hex is odd length"},
        {"0g", {}, "public key hex is invalid"},
        {"g0", {}, "public key hex is invalid"},
        {" 0", {}, "public key hex is invalid"},
        {"0x", {}, "public key hex is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        if (c.error.empty()) {
            EXPECT_EQ(engine::decode_public_key_hex(c.hex), c.bytes);
        } else {
            try {
                engine::decode_public_key_hex(c.hex);
                ADD_FAILURE() << "decoded";
            } catch (const Failure& e) {
                // Exact match: these messages are the whole failure text.
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
    // Every byte value, encoded then decoded, must come back unchanged.
    mls::Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
    EXPECT_EQ(engine::decode_public_key_hex(engine::encode_hex(all)), all);
}

}  // namespace
