// The command line's top level: the dispatcher, the command table, usage and
// version, the mapping of failures to printed output and exit codes, and the
// setup of the run's service client.
#pragma once

#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/vyn-cli/flags.h"
#include "internal/cli/creds.h"
#include "internal/mcp/client.h"

namespace cmd {

inline constexpr const char* CLIVersion = "0.3.7";

// The usage text, without a final line feed.
extern const char* const UsageText;

// The streams of one run.
struct IO {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// A command's handler: the arguments after its word. A failure is thrown;
// ExitRequest ends the run with its code.
using Handler = void (*)(const std::vector<std::string>& args, IO& io);

struct Command {
    const char* Word;
    Handler Run;
};

// The command table, matched exactly against the first argument.
const std::vector<Command>& Commands();

// Runs one command line (the arguments after the program name) and returns
// the process exit code.
int execute(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
// The same over another command table (tests run handlers of their own).
int executeWith(const std::vector<Command>& table, const std::vector<std::string>& args, std::istream& in,
                std::ostream& out, std::ostream& err);
inline int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    return execute(args, in, out, err);
}

// Maps a service error to the Error it stands for: a funding hint, or an
// expired, revoked or rejected session (401 with credentials resolved).
std::exception_ptr wrapAPI(std::exception_ptr failure);

// The funding hint of a service error as an Error with Text, or nothing.
std::optional<cli::Error> fundingErr(const mcp::APIError* apiErr, const std::string& topic,
                                     const std::string& base);

// Prints a failure the way the dispatcher would (no exit code is chosen).
void renderErr(std::ostream& w, std::exception_ptr failure);

// What the dispatcher does with a command's failure: maps it with wrapAPI,
// prints it and returns the exit code (an Error's Exit, 1 when that is 0;
// 1 for any other failure).
int handleFailure(std::ostream& err, std::exception_ptr failure);

// ---- service-client setup ----

struct ClientSetup {
    mcp::Client Client;
    std::string TopicID;  // the run's default topic
};

// Resolves the credentials (and the stored session), checks the API base and
// builds the client with its tokens; records the credentials in
// cli::activeCredentials (emptied again on any failure).
ClientSetup newClient();

// The API base of this run: VYN_API_BASE, else VYN_ENV ("prod" by default).
std::string apiBase();

// Writes the development-API note when base is the development API base.
void noteDev(std::ostream& w, const std::string& base);

}  // namespace cmd
