/*
 * Checks the JSON writers: JSONString escaping with and without HTML-sensitive characters,
 * EncodeJSON layout and member order, JSONFloat number text, and JSONReadError messages that keep
 * the parsed input out.
 */
#include "internal/cli/json.h"

#include <gtest/gtest.h>

namespace {

TEST(JSONString, EscapesWithOrWithoutHTML) {
    struct Case {
        std::string in, html, plain;
    };
    const Case cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")", R"("a<b>&c")"},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
        {std::string("\b\f\x00\x1b", 4), R"("\b\f\u0000\u001b")", R"("\b\f\u0000\u001b")"},
        {"\xe2\x80\x94\xf0\x9f\x98\x80", "\"\xe2\x80\x94\xf0\x9f\x98\x80\"", "\"\xe2\x80\x94\xf0\x9f\x98\x80\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong "/"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::JSONString(c.in), c.html) << c.in;
        EXPECT_EQ(cli::JSONString(c.in, false), c.plain) << c.in;
    }
}

// The second argument is the indent width, with 0 meaning compact. ordered_json keeps insertion
// order, empty containers stay on one line, HTML escaping applies by default, and a third argument
// of false turns it off.
TEST(EncodeJSON, IndentsWithTwoBlanksAndKeepsOrder) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(
        R"({"z":1,"a":[true,null,"<x>",{}],"e":[],"f":{"k":-2.5}})");
    EXPECT_EQ(cli::EncodeJSON(doc, 2),
              "{\n"
              "  \"z\": 1,\n"
              "  \"a\": [\n"
              "    true,\n"
              "    null,\n"
              "    \"\\u003cx\\u003e\",\n"
              "    {}\n"
              "  ],\n"
              "  \"e\": [],\n"
              "  \"f\": {\n"
              "    \"k\": -2.5\n"
              "  }\n"
              "}");
    EXPECT_EQ(cli::EncodeJSON(doc), R"({"z":1,"a":[true,null,"\u003cx\u003e",{}],"e":[],"f":{"k":-2.5}})");
    // nlohmann::json sorts members by name
    EXPECT_EQ(cli::EncodeJSON(nlohmann::json::parse(R"({"b":"<","a":1})"), 0, false), R"({"a":1,"b":"<"})");
}

// Numbers print without an exponent up to 1e20 and with one from 1e21. Small values keep decimals
// down to 1e-6 and switch to an exponent below it (1.5e-7). Negative zero keeps its sign.
TEST(JSONFloat, WritesTheShortestText) {
    const std::pair<double, std::string> cases[] = {
        {0, "0"},          {1, "1"},           {-2.5, "-2.5"},          {0.1, "0.1"},
        {1e20, "100000000000000000000"},       {1e21, "1e+21"},         {1.5e-7, "1.5e-7"},
        {1e-6, "0.000001"}, {123456789.125, "123456789.125"},           {-1e-100, "-1e-100"},
        // Whole numbers past 2^53 with the shortest digits, not every digit of the double.
        {12345678901234567890.0, "12345678901234567000"}, {-9007199254740993.0, "-9007199254740992"},
        {1e20 + 65536, "100000000000000070000"}, {0.000123, "0.000123"}, {-0.0, "-0"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(cli::JSONFloat(v), want) << v;
}

// The parse error comes from a body holding a token-like value; the message must contain neither
// that value's prefix nor the library's exception tag.
TEST(JSONReadError, NeverQuotesTheInput) {
    try {
        const auto doc = nlohmann::json::parse(R"({"session": vyn_sess_SECRET})");
        FAIL() << doc.dump();
    } catch (const nlohmann::json::exception& e) {
        const std::string msg = cli::JSONReadError(e);
        EXPECT_EQ(msg.find("vyn_"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;
    }
}

}  // namespace
