// The JSON that the reading commands print for programs.
#include <gtest/gtest.h>

#include "cmd/vyn-cli/output.h"

namespace {

// Runs f and returns the message of the std::exception it throws, or an empty string when f
// returns normally; an exception of a type not derived from std::exception is not caught here and
// ends the test.
template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(GenericJSON, SortsMembersAndRewritesNumbers) {
    const std::string doc =
        R"({"b":1,"a":{"z":[1.50,1e21,1e-7,12,true,null],"y":"<a&b>"},"\u00e9":"\u00e9","A":""})";
    EXPECT_EQ(cmd::genericJSON(doc),
              "{\n"
              "  \"A\": \"\",\n"
              "  \"a\": {\n"
              "    \"y\": \"\\u003ca\\u0026b\\u003e\",\n"
              "    \"z\": [\n"
              "      1.5,\n"
              "      1e+21,\n"
              "      1e-7,\n"
              "      12,\n"
              "      true,\n"
              "      null\n"
              "    ]\n"
              "  },\n"
              "  \"b\": 1,\n"
              "  \"\u00e9\": \"\u00e9\"\n"
              "}");
    // Surrounding white space is dropped and an empty array stays on one line.
    EXPECT_EQ(cmd::genericJSON(" [] "), "[]");
    // With a duplicated key the later value wins and only one member is written.
    EXPECT_EQ(cmd::genericJSON(R"({"k":1,"k":2})"), "{\n  \"k\": 2\n}");
}

TEST(GenericJSON, RefusesWhatIsNotOneJSONValue) {
    struct Case {
        std::string doc, failure;
    };
    // Byte positions count from 1: '<' is the first byte of "<html>", and the second '{' of "{}
    // {}" is byte 4. So a second value after a complete one is refused.
    const Case cases[] = {
        {"", "invalid JSON: unexpected end of input"},
        {"<html>", "invalid JSON: syntax error at byte 1"},
        {R"({"alias":"cut)", "invalid JSON: unexpected end of input"},
        {"{} {}", "invalid JSON: syntax error at byte 4"},
        {std::string(1001, '[') + std::string(1001, ']'), "invalid JSON: nesting too deep"},
    };
    for (const auto& c : cases) {
        // Only the first 20 characters are shown, so the 2002-byte nesting case stays readable in
        // a failure.
        SCOPED_TRACE(c.doc.substr(0, 20));
        EXPECT_EQ(failure([&] { cmd::genericJSON(c.doc); }), c.failure);
    }
    // As deep as is accepted: decoded and written without running out of stack.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    // 1000 levels are accepted and 1001 are refused, which places the depth limit exactly between
    // them.
    EXPECT_EQ(cmd::genericJSON(deep).substr(0, 6), "[\n  [\n");
}

TEST(RawListJSON, KeepsEachItemAsSent) {
    EXPECT_EQ(cmd::rawListJSON(std::nullopt), "null");
    EXPECT_EQ(cmd::rawListJSON(std::vector<std::string>{}), "[]");
    EXPECT_EQ(cmd::rawListJSON(std::vector<std::string>{R"({"z":1.50,"a":"<\u00e9>"})", "null"}),
              "[\n"
              "  {\n"
              "    \"z\": 1.50,\n"
              "    \"a\": \"\\u003c\\u00e9\\u003e\"\n"
              "  },\n"
              "  null\n"
              "]");
}

// A null or absent member reads as "", false or an empty list, while a member of the wrong kind
// throws an error that names both the member and its kind. recordObject turns null into "{}", and
// its second argument is the name used in its error.
TEST(Records, MembersOfTheExpectedKind) {
    const std::string_view obj = R"({"s":"x","n":1,"b":true,"l":[1,2],"z":null})";
    EXPECT_EQ(cmd::textMember(obj, "s"), "x");
    EXPECT_EQ(cmd::textMember(obj, "z"), "");
    EXPECT_EQ(cmd::textMember(obj, "absent"), "");
    EXPECT_EQ(failure([&] { cmd::textMember(obj, "n"); }), R"(invalid JSON: member "n" is a number, want a string)");
    EXPECT_TRUE(cmd::boolMember(obj, "b"));
    EXPECT_FALSE(cmd::boolMember(obj, "z"));
    EXPECT_EQ(failure([&] { cmd::boolMember(obj, "s"); }), R"(invalid JSON: member "s" is a string, want true or false)");
    EXPECT_EQ(cmd::listMember(obj, "l").size(), 2u);
    EXPECT_TRUE(cmd::listMember(obj, "z").empty());
    EXPECT_EQ(failure([&] { cmd::listMember(obj, "b"); }), R"(invalid JSON: member "b" is a boolean, want a list)");
    EXPECT_EQ(cmd::recordObject("null", "x"), "{}");
    EXPECT_EQ(failure([&] { cmd::recordObject("\"s\"", "the soul"); }),
              "invalid JSON: the soul is a string, want an object");
}

}  // namespace
