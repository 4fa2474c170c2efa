// auth login, auth status and auth logout.
#include <atomic>
#include <csignal>
#include <signal.h>
#include <stdexcept>
#include <string_view>

#include "cmd/vyn-cli/commands.h"
#include "internal/cli/auth.h"
#include "internal/cli/store.h"
#include "internal/vynenv/text.h"

namespace cmd {

// Handles the auth subcommands: cmdAuth sends its first word to login, logout or status, and each
// of these parses its own flags, resolves the API base and calls the matching cli function with
// the default store. Login runs under a cancellable context. While it runs, InterruptCancels
// points a global atomic at that context's cancel flag and installs a SIGINT handler, so Ctrl-C
// sets the flag instead of ending the process. Status and logout are bounded by
// cli::kRequestTimeout. The assert ties the user agent's version to CLIVersion.
static_assert(std::string_view(cli::kUserAgent).substr(std::string_view("vyn-cli/").size()) ==
                  std::string_view(CLIVersion),
              "login, status, logout and discovery announce the program's version");

namespace {

// The cancellation flag of the running login, set by the interrupt handler.
std::atomic<std::atomic<bool>*> g_loginCancel{nullptr};
// The handler runs asynchronously with the login, so the build fails unless this pointer is
// lock-free.
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free, "read from a signal handler");

extern "C" void onInterrupt(int) {
    if (std::atomic<bool>* flag = g_loginCancel.load()) flag->store(true);
}

// While it lives, Ctrl-C cancels the login's context instead of ending the
// process; the previous handling comes back afterwards.
class InterruptCancels {
public:
    explicit InterruptCancels(const mcp::Context& ctx) : flag_(ctx.CancelFlag()) {
        // The flag pointer is published before the handler is installed, so an interrupt that
        // arrives just after installation finds it.
        g_loginCancel.store(flag_.get());
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: a wait in progress ends at once
        // installed_ records whether the old action was saved in old_. If sigaction fails, SIGINT
        // keeps its previous handling and the destructor leaves it alone.
        installed_ = ::sigaction(SIGINT, &sa, &old_) == 0;
    }
    // The previous SIGINT action comes back before the pointer is cleared. flag_ is destroyed only
    // after this body, so the flag outlives both steps.
    ~InterruptCancels() {
        if (installed_) ::sigaction(SIGINT, &old_, nullptr);
        g_loginCancel.store(nullptr);
    }
    InterruptCancels(const InterruptCancels&) = delete;
    InterruptCancels& operator=(const InterruptCancels&) = delete;

private:
    mcp::Context::Flag flag_;  // kept alive while the handler may use it
    struct sigaction old_ {};
    bool installed_ = false;
};

void cmdAuthLogin(const std::vector<std::string>& args, IO& io) {
    FlagSet fs("auth login", OnError::Continue, "usage: vyn-cli auth login [--no-browser]", io.err);
    const bool& noBrowser = fs.Bool("no-browser", false, "do not open a browser");
    fs.Parse(args);

    const std::string base = apiBase();
    noteDev(io.err, base);

    const mcp::Context ctx = mcp::Context().WithCancel();
    // Declared after ctx, so it is destroyed first: SIGINT handling is restored before the context
    // goes.
    InterruptCancels interrupt(ctx);
    cli::Runtime rt;
    rt.NoBrowser = noBrowser;
    const auto store = cli::DefaultStore();
    cli::Login(ctx, base, {}, store.get(), io.out, rt, &io.err);
}

void cmdAuthStatus(const std::vector<std::string>& args, IO& io) {
    FlagSet fs("auth status", OnError::Continue, "usage: vyn-cli auth status [--json]", io.err);
    // The returned reference is ignored because the flag changes nothing.
    fs.Bool("json", false, "print JSON (always on)");  // the output is JSON either way
    fs.Parse(args);

    const std::string base = apiBase();
    noteDev(io.err, base);
    const mcp::Context ctx = mcp::Context().WithTimeout(cli::kRequestTimeout);
    const auto store = cli::DefaultStore();
    cli::Status(ctx, base, {}, store.get(), nullptr, io.out);
}

void cmdAuthLogout(const std::vector<std::string>& args, IO& io) {
    FlagSet fs("auth logout", OnError::Continue, "usage: vyn-cli auth logout", io.err);
    fs.Parse(args);

    const std::string base = apiBase();
    const mcp::Context ctx = mcp::Context().WithTimeout(cli::kRequestTimeout);
    const auto store = cli::DefaultStore();
    cli::Logout(ctx, base, {}, store.get(), nullptr);
}

}  // namespace

void cmdAuth(const std::vector<std::string>& args, IO& io) {
    if (args.empty()) {
        io.err << "usage: vyn-cli auth login [--no-browser] | status [--json] | logout\n";
        throw std::runtime_error("auth: expected login, status, or logout");
    }
    // rest holds the arguments after the subcommand word.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "login") return cmdAuthLogin(rest, io);
    if (args[0] == "logout") return cmdAuthLogout(rest, io);
    if (args[0] == "status") return cmdAuthStatus(rest, io);
    throw std::runtime_error("auth: unknown command " + vynenv::Quote(args[0]));
}

}  // namespace cmd
