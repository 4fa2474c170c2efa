/*
 * Feeds ParseHarnessBody a range of hook payloads and checks that each becomes assistant text to
 * publish, a skip, or a runtime_error with a fixed message. A small Outcome value holds the
 * expected result, and the loop maps the returned Skip flag, the returned Text and a thrown
 * runtime_error onto it. A second test checks knownHarnessType against the type names it accepts
 * and a few near misses.
 */
#include "internal/cli/harness.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// What a payload becomes: text to publish, a skip, or an error.
struct Outcome {
    // The kind decides how value is read: text to publish for Text, the error message for Fail,
    // unused for Skip.
    enum Kind { Text, Skip, Fail } kind;
    std::string value;  // the text, or the error message
};
Outcome text(std::string s) { return {Outcome::Text, std::move(s)}; }
Outcome skip() { return {Outcome::Skip, ""}; }
Outcome fail(std::string s) { return {Outcome::Fail, std::move(s)}; }

// A blank body fails. A body that is not JSON, or a JSON array or null, passes through verbatim. A
// broken object, text after an object or an unterminated string fails as invalid json. A JSON
// string is decoded, and skipped when blank. In objects the event key (snake or camel) decides
// first, falling back to a lower-cased type when blank. Terminal events give text; other named
// events, sub-agent stops, non-blank sub-agent ids and stop reasons other than end_turn or stop
// skip.
TEST(ParseHarnessBody, ReducesPayloadsToTheAssistantText) {
    struct Case {
        const char* name;
        std::string body;
        Outcome want;
    };
    // Text comes from the final-message key (camel tried before snake, a string or a message
    // object), then from the last messages entry with text whose role is assistant, blank or not a
    // string, then from a bare role/content object. Text parts are joined by newlines, and only
    // parts typed text or untyped count. Found text is never trimmed. Bad UTF-8 and lone
    // surrogates become U+FFFD, and nesting of 999 levels still reads.
    const Case cases[] = {
        {"blank body", " \n\t ", fail("harness: empty body")},
        {"plain text kept untrimmed", "  Build finished \n", text("  Build finished \n")},
        {"array passes as text", "[1,2]", text("[1,2]")},
        {"null passes as text", "null", text("null")},
        {"broken object", "{\"a\":", fail("harness: invalid json")},
        {"trailing garbage", "{} x", fail("harness: invalid json")},
        {"broken string", "\"abc", fail("harness: invalid json")},
        {"blank JSON string", "\"  \\t \"", skip()},
        {"JSON string decoded", " \"Done\\n\" ", text("Done\n")},
        {"stop hook", R"({"hook_event_name":"Stop","last_assistant_message":"All tests pass."})",
         text("All tests pass.")},
        {"final message untrimmed", R"({"hook_event_name":"stop","last_assistant_message":" x \n"})", text(" x \n")},
        {"sub-agent stop event", R"({"hook_event_name":"SubagentStop","last_assistant_message":"x"})", skip()},
        {"any event name counts", R"({"hook_event_name":"PreToolUse"})", skip()},
        {"camelCase event", R"({"hookEventName":"session_stop","lastAssistantMessage":"ok"})", text("ok")},
        {"unknown type is no event", R"({"type":"custom","text":"x"})", fail("harness: no assistant message")},
        {"known non-terminal type", R"({"type":"message_end","last_assistant_message":"x"})", skip()},
        {"type compared lower-cased", R"({"type":"AGENT_END","messages":[{"role":"assistant","content":"a"},{"role":"user","content":"b"}]})",
         text("a")},
        {"event key wins over type", R"({"hook_event_name":"Stop","type":"message_end","last_assistant_message":"y"})",
         text("y")},
        {"blank event falls back to type", R"({"hook_event_name":"  ","type":"turn_start","last_assistant_message":"y"})",
         skip()},
        {"content parts joined",
         R"({"type":"agent_end","messages":[{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use"},{"text":"b"},{"type":"image","text":"no"},{"type":"","text":"c"},{"type":"text","text":""},{"type":7,"text":"d"},"junk"]}]})",
         text("a\nb\nc\nd")},
        {"last assistant with text wins",
         R"({"messages":[{"role":"assistant","content":"first"},{"role":"assistant","content":"  "},{"content":[]},null,"s"]})",
         text("first")},
        {"message without role counts", R"({"messages":[{"role":"assistant","content":"a"},{"role":"","content":"b"}]})",
         text("b")},
        {"role that is not a string counts", R"({"messages":[{"role":5,"content":"n"}]})", text("n")},
        {"bad stop reason", R"({"stop_reason":"max_tokens","last_assistant_message":"partial"})", skip()},
        {"end_turn in capitals", R"({"stopReason":"END_TURN","lastAssistantMessage":"ok"})", text("ok")},
        {"reason stop", R"({"reason":"stop","last_assistant_message":"ok"})", text("ok")},
        {"blank reason is no reason", R"({"reason":" ","last_assistant_message":"ok"})", text("ok")},
        {"sub-agent id", R"({"agent_id":"a1","last_assistant_message":"x"})", skip()},
        {"blank sub-agent id", R"({"agent_id":"  ","last_assistant_message":"x"})", text("x")},
        {"non-string sub-agent value", R"({"agentType":3,"last_assistant_message":"x"})", text("x")},
        {"null final message", R"({"last_assistant_message":null})", skip()},
        {"blank final message", R"({"last_assistant_message":"  "})", skip()},
        {"empty object", "{}", fail("harness: no assistant message")},
        {"stop without text", R"({"hook_event_name":"Stop"})", skip()},
        {"final message object", R"({"last_assistant_message":{"role":"assistant","content":[{"type":"text","text":"m"}]}})",
         text("m")},
        {"camel key tried before snake key", R"({"lastAssistantMessage":"camel","last_assistant_message":"snake"})",
         text("camel")},
        {"bare assistant message", R"({"role":"assistant","content":[{"type":"text","text":"x"}]})", text("x")},
        {"bare assistant without text", R"({"role":"assistant","content":"  "})",
         fail("harness: no assistant message")},
        {"messages not an array", R"({"messages":"x","role":"assistant","content":"own"})", text("own")},
        {"user message only", R"({"messages":[{"role":"user","content":"u"}]})", fail("harness: no assistant message")},
        {"top-level text ignored", R"({"text":"x"})", fail("harness: no assistant message")},
        {"invalid UTF-8 in a string reads as U+FFFD", "{\"last_assistant_message\":\"a\xff\"}",
         text("a\xef\xbf\xbd")},
        {"message cut inside an emoji", R"({"hook_event_name":"Stop","last_assistant_message":"done \ud83d"})",
         text("done \xef\xbf\xbd")},
        {"lone low surrogate in a JSON string", R"("\udc00x")", text("\xef\xbf\xbdx")},
        {"whole emoji kept", R"({"last_assistant_message":"\ud83d\ude00"})", text("\xF0\x9F\x98\x80")},
        {"nesting deeper than any reader allows",
         "{\"last_assistant_message\":\"x\",\"a\":" + std::string(10000000, '[') + std::string(10000000, ']') + "}",
         fail("harness: invalid json")},
        {"nesting as deep as allowed", "{\"last_assistant_message\":\"x\",\"a\":" + std::string(999, '[') +
                                           std::string(999, ']') + "}",
         text("x")},
    };
    // Each case is traced by name, so a failing expectation shows which payload caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const cli::HarnessBody got = cli::ParseHarnessBody(c.body);
            // A skip carries no text, so only its kind is compared.
            if (got.Skip) {
                EXPECT_EQ(c.want.kind, Outcome::Skip);
            } else {
                EXPECT_EQ(c.want.kind, Outcome::Text);
                EXPECT_EQ(got.Text, c.want.value);
            }
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.want.kind, Outcome::Fail);
            EXPECT_EQ(std::string(e.what()), c.want.value);
        }
    }
}

// Names match whole and case-insensitively ("Session_Shutdown" passes), but spacing and separators
// are exact: "session.idle" and "session_idle" pass, while "session-idle", "subagent_stop" and
// "stop " with a blank are rejected.
TEST(ParseHarnessBody, KnowsTheFifteenHarnessTypes) {
    for (const char* t : {"stop", "turn_end", "agent_end", "turn_start", "agent_start", "message_end", "session.idle",
                          "session_idle", "session_stop", "subagentstop", "agent_settled", "message_start",
                          "session_start", "message_update", "Session_Shutdown"}) {
        EXPECT_TRUE(cli::knownHarnessType(t)) << t;
    }
    for (const char* t : {"", "custom", "stop ", "session-idle", "subagent_stop"}) {
        EXPECT_FALSE(cli::knownHarnessType(t)) << t;
    }
}

}  // namespace
