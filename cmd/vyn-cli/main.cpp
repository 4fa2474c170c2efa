/*
 * executeWith looks up the first argument by exact match in the command table and runs that
 * handler on the remaining arguments. It returns 0 on success, the code of an ExitRequest, or the
 * code chosen by handleFailure for any other exception. No arguments, or an unknown word, prints
 * the usage and returns 2. handleFailure first passes the failure through wrapAPI: a cli::Error is
 * kept, and a service APIError may become a funding hint or a session Error. report then prints
 * the result with control characters made printable and picks the exit code.
 */
#include "cmd/vyn-cli/main.h"

#include <stdexcept>

#include "cmd/vyn-cli/commands.h"
#include "internal/cli/funding.h"
#include "internal/vynenv/text.h"

namespace cmd {

const char* const UsageText =
    "vyn-cli \u2014 Vyn command-line client (non-MCP)\n"
    "\n"
    "Usage:\n"
    "  vyn-cli <command> [flags] [args]\n"
    "\n"
    "Commands:\n"
    "  auth      Log in, show status, or log out (device flow; session in keychain or file)\n"
    "  publish   Publish a message to a topic (body from args, or stdin if none)\n"
    "  list      List recent envelopes for a topic\n"
    "  read      Fetch a message body by id\n"
    "  soul      Show a topic's public soul (alias, about, homepage, socials)\n"
    "  topics    List owned topics (account-level; stored session, VYN_SESSION, or VYN_AK)\n"
    "  topic     Discovery: list | show <alias-or-id>  (--json for agents)\n"
    "  peer      Router: start, stop, status, logs, restart, subscribe, unsubscribe, attach\n"
    "  mls       Device directory: init, create, key-package, add, join, apply, epoch\n"
    "  version   Print version\n"
    "\n"
    "Credentials are one mode, never argv:\n"
    "  stored (default) | VYN_SESSION | VYN_AK | VYN_PUBLISH_KEY+VYN_TOPIC_ID | VYN_SK+VYN_TOPIC_ID | VYN_KEYS\n"
    "  VYN_ENV (default prod) and VYN_API_BASE choose the API; they do not select a mode.\n"
    "\n"
    "Run \"vyn-cli <command> -h\" for command flags.";

namespace {

// Help goes to the error stream and returns normally, so the exit code is 0.
void cmdHelp(const std::vector<std::string>&, IO& io) { io.err << UsageText << "\n"; }

void cmdVersion(const std::vector<std::string>&, IO& io) { io.out << "vyn-cli " << CLIVersion << "\n"; }

// Prints a mapped failure; returns the exit code it stands for. Codes and
// messages may carry the service's text, so nothing printed here may hold a
// raw control character.
int report(std::ostream& w, std::exception_ptr mapped) {
    // An Error with Text prints as plain text. Otherwise its String() is printed as JSON. A Silent
    // error prints nothing but still sets the exit code, and an Exit of 0 becomes 1 so a failure
    // never exits 0.
    if (const auto e = cli::FindNested<cli::Error>(mapped)) {
        if (!e->Silent) {
            const std::string text = e->String();
            const bool plain = !e->Text.empty();
            if (!text.empty()) w << (plain ? vynenv::Printable(text) : vynenv::PrintableJSON(text)) << "\n";
        }
        return e->Exit == 0 ? 1 : e->Exit;
    }
    w << "vyn-cli: " << vynenv::Printable(cli::FailureMessage(mapped)) << "\n";
    return 1;
}

}  // namespace

void cmdPeer(const std::vector<std::string>&, IO&) {
    throw std::runtime_error("vyn peer requires a unix socket and does not open TCP");
}

const std::vector<Command>& Commands() {
    // Built once on first use. "-h" and "--help" reach help, and "-version" and "--version" reach
    // version, through the same exact match.
    static const std::vector<Command> table = {
        {"auth", cmdAuth},       {"publish", cmdPublish}, {"list", cmdList},
        {"read", cmdRead},       {"soul", cmdSoul},       {"topics", cmdTopics},
        {"topic", cmdTopic},     {"mls", cmdMls},         {"peer", cmdPeer},
        {"help", cmdHelp},       {"-h", cmdHelp},         {"--help", cmdHelp},
        {"version", cmdVersion}, {"-version", cmdVersion}, {"--version", cmdVersion},
    };
    return table;
}

int execute(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    return executeWith(Commands(), args, in, out, err);
}

int executeWith(const std::vector<Command>& table, const std::vector<std::string>& args, std::istream& in,
                std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << UsageText << "\n";
        return 2;
    }
    const std::string& word = args[0];
    Handler handler = nullptr;
    // The first exact match wins, and no prefixes or abbreviations are matched.
    for (const Command& c : table) {
        if (word == c.Word) {
            handler = c.Run;
            break;
        }
    }
    if (!handler) {
        err << "vyn-cli: unknown command " << vynenv::Quote(word) << "\n\n" << UsageText << "\n";
        return 2;
    }
    IO io{in, out, err};
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        handler(rest, io);
        return 0;
    } catch (const ExitRequest& r) {
        return r.Code;
    } catch (...) {
        return handleFailure(err, std::current_exception());
    }
}

int handleFailure(std::ostream& err, std::exception_ptr failure) {
    std::exception_ptr mapped;
    // If mapping itself throws, that new exception is what gets reported.
    try {
        mapped = wrapAPI(failure);
    } catch (...) {
        mapped = std::current_exception();
    }
    return report(err, mapped);
}

std::optional<cli::Error> fundingErr(const mcp::APIError* apiErr, const std::string& topic,
                                     const std::string& base) {
    // A missing APIError, or an error code with no funding hint, yields nothing.
    if (!apiErr) return std::nullopt;
    const std::string hint = cli::FundingHint(apiErr->Code, topic, base);
    if (hint.empty()) return std::nullopt;
    cli::Error e;
    e.Exit = 1;
    e.Code = apiErr->Code;
    e.TopicID = topic;
    e.Text = hint;
    return e;
}

std::exception_ptr wrapAPI(std::exception_ptr failure) {
    // A null failure maps to null, and an existing cli::Error passes through unchanged.
    if (!failure) return nullptr;
    if (cli::FindNested<cli::Error>(failure)) return failure;
    const auto apiErr = cli::FindNested<mcp::APIError>(failure);
    if (!apiErr) return failure;
    // The funding hint is checked before the session note, so a code with a hint is never reported
    // as a session problem.
    if (auto hint = fundingErr(&*apiErr, "", "")) return std::make_exception_ptr(*hint);
    if (auto session = cli::NoteAPI(cli::activeCredentials, apiErr->Status, apiErr->Code)) {
        return std::make_exception_ptr(*session);
    }
    return failure;
}

void renderErr(std::ostream& w, std::exception_ptr failure) {
    // The exit code handleFailure returns is discarded here.
    if (failure) handleFailure(w, failure);
}

}  // namespace cmd
