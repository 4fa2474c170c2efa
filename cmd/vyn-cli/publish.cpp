/*
 * Runs the publish command. Flags are copied into Options; the body comes from the words, or from
 * standard input when they are empty, and may be unwrapped from a harness payload. The topic comes
 * from the flag or from the client setup. The service is asked for the topic's crypto mode, which
 * picks sealed or plain publishing, and the new message id is printed. With -ignore-errors, any
 * failure is reported on stderr and the command returns normally.
 */
#include "cmd/vyn-cli/publish.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "cmd/vyn-cli/commands.h"
#include "cmd/vyn-cli/deadline.h"
#include "internal/cli/harness.h"
#include "internal/mcp/publish.h"
#include "internal/mcp/read.h"
#include "internal/mlshelper/mlshelper.h"
#include "internal/vynenv/text.h"

namespace cmd {

namespace {

const char* const kUsage =
    "usage: vyn-cli publish [-topic t_\u2026] [-title \u2026] [-type markdown|json] [-run-id \u2026] "
    "[-return-url \u2026] [-harness-input] [-ignore-errors] [body\u2026]";

// Plain copies of the parsed flag values, handed from cmdPublish to publish().
struct Options {
    std::string title, type, runID, returnURL, idem, topic;
    bool harnessInput = false;
};

// All of standard input. The process's own standard input is read from its
// descriptor, so that a read failure can be told with its reason.
std::string readInput(std::istream& in) {
    // Only the process's real std::cin is read from the descriptor; any other stream, such as one
    // a test passes in, goes through the iterator path below.
    if (&in == &std::cin) {
        std::string data;
        char buf[65536];
        for (;;) {
            // Reads in 64 KiB chunks; a read interrupted by a signal is retried, and a read of
            // zero bytes marks the end.
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
                data.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                return data;
            } else if (errno != EINTR) {
                throw std::runtime_error(std::string("read stdin: ") + std::strerror(errno));
            }
        }
    }
    std::string data;
    try {
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception& e) {
        std::throw_with_nested(std::runtime_error(std::string("read stdin: ") + e.what()));
    }
    // The iterator stops both at end of input and on an error, so bad() is what tells a failed
    // read from a finished one.
    if (in.bad()) throw std::runtime_error("read stdin: read failed");
    return data;
}

// {"hello", "world"} gives "hello world"; no words give "", which makes the body come from
// standard input.
std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += words[i];
    }
    return out;
}

// The encrypted branch: refuses to go on without a device directory and
// publishes sealed. The title travels in the clear beside the ciphertext, so
// only a title given with the flag is sent: one taken from the body would
// leak its first line (a one-line message whole).
std::string publishEncrypted(const mcp::Context& ctx, const mcp::Client& client, const std::string& topic,
                             const Options& o, const std::string& body) {
    try {
        mlshelper::RefuseUnkeyedPlaintext("e2e_mls");
    } catch (const std::exception& e) {
        // The refusal is kept nested beneath a message prefixed with "publish: ".
        std::throw_with_nested(std::runtime_error(std::string("publish: ") + e.what()));
    }
    return publishSealed(ctx, client, topic, vynenv::TrimSpace(o.title), o.idem, body, o.runID, o.returnURL);
}

// Steps after the flags. Returns without output when a harness payload is
// skipped; otherwise prints the new message's id or throws.
void publish(const Options& o, const std::vector<std::string>& words, IO& io) {
    std::string body = joinWords(words);
    if (body.empty()) {
        // Trailing line feeds are stripped only from input read here, so "hi\n\n" becomes "hi"; a
        // body given as words is left as it is.
        body = readInput(io.in);
        while (!body.empty() && body.back() == '\n') body.pop_back();
    }
    if (o.harnessInput) {
        const cli::HarnessBody h = cli::ParseHarnessBody(body);
        // A skipped payload ends the command before any credentials are loaded or the service is
        // contacted.
        if (h.Skip) return;
        body = h.Text;
    }
    // The emptiness test trims the body, but the body itself is sent untrimmed.
    if (vynenv::TrimSpace(body).empty()) throw std::runtime_error("publish: empty body (pass args or pipe stdin)");

    const ClientSetup setup = newClient();
    std::string topic = vynenv::TrimSpace(o.topic);
    // The flag wins over the configured topic; both are trimmed.
    if (topic.empty()) topic = vynenv::TrimSpace(setup.TopicID);
    if (topic.empty()) throw std::runtime_error("publish: no topic (set -topic or VYN_TOPIC_ID)");
    cli::GuardPublish(topic, cli::activeCredentials);

    const mcp::Context ctx = serviceContext();
    std::string mode;
    try {
        // If the mode cannot be read, the publish stops instead of falling back to plain, so a
        // lookup failure never sends plaintext to an encrypted topic.
        mode = mcp::CryptoMode(setup.Client, ctx, topic);
    } catch (const std::exception& e) {
        std::throw_with_nested(
            std::runtime_error(std::string("publish: could not read whether this topic is encrypted: ") + e.what()));
    }

    std::string id;
    try {
        // Only the exact mode "e2e_mls" is sealed; any other value, including an empty one,
        // publishes in plain.
        if (mode == "e2e_mls") {
            id = publishEncrypted(ctx, setup.Client, topic, o, body);
        } else {
            id = mcp::Publish(setup.Client, ctx, topic, vynenv::TrimSpace(o.title), o.type, body, o.idem, o.runID,
                              o.returnURL);
        }
    } catch (...) {
        const auto failure = std::current_exception();
        // An API error anywhere in the nested chain may be replaced by the funding hint; if there
        // is none, the original failure is rethrown unchanged.
        if (const auto apiErr = cli::FindNested<mcp::APIError>(failure)) {
            if (auto hint = fundingErr(&*apiErr, topic, setup.Client.Base)) throw *hint;
        }
        throw;
    }
    // Without an id the caller could not tell what was published.
    if (id.empty()) throw std::runtime_error("publish: the service's answer carried no message id");
    io.out << vynenv::Printable(id) << "\n";
}

}  // namespace

void cmdPublish(const std::vector<std::string>& args, IO& io) {
    FlagSet fs("publish", OnError::Stop, kUsage, io.err);
    Options o;
    // The flag set hands back references that only Parse fills in, which is why the values are
    // copied into Options after parsing.
    std::string& title = fs.String("title", "", "message title (default: first line of body)");
    std::string& type = fs.String("type", "markdown", "body type: markdown or json");
    std::string& runID = fs.String("run-id", "", "optional run id (X-Vyn-Run-Id)");
    std::string& returnURL = fs.String("return-url", "", "optional return url (X-Vyn-Return-Url)");
    std::string& idem = fs.String("idem", "", "optional idempotency key");
    bool& ignoreErrors = fs.Bool("ignore-errors", false, "report a failure on stderr and exit 0");
    bool& harnessInput = fs.Bool("harness-input", false, "publish the assistant text from a harness stop payload");
    std::string& topic = fs.String("topic", "", "topic id (defaults to $VYN_TOPIC_ID)");
    fs.Parse(args);
    o.title = title;
    o.type = type;
    o.runID = runID;
    o.returnURL = returnURL;
    o.idem = idem;
    o.topic = topic;
    o.harnessInput = harnessInput;

    try {
        publish(o, fs.Args(), io);
    } catch (...) {
        if (!ignoreErrors) throw;
        // The failure is rendered to stderr and swallowed, so the command returns normally.
        renderErr(io.err, std::current_exception());
    }
}

}  // namespace cmd
