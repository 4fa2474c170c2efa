/*
 * Picks the run's API base and builds the service client. newClient starts from the credentials in
 * the environment. In "stored" mode it adds the stored session, after checking that the session
 * belongs to the same API base. It then records the result in cli::activeCredentials and applies
 * it to a new client carrying the version's user agent. noteDev warns when the base is the
 * development API.
 */
#include <optional>

#include "cmd/vyn-cli/main.h"
#include "internal/cli/store.h"
#include "internal/vynenv/vynenv.h"

namespace cmd {

std::string apiBase() { return vynenv::APIBaseWithDefault("prod"); }

void noteDev(std::ostream& w, const std::string& base) {
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    const std::string dev = vynenv::DevAPIBase();
    if (b == dev) w << "note: using the dev API (" << dev << "), not prod\n";
}

ClientSetup newClient() {
    try {
        cli::Resolved creds = cli::ResolveEnv();
        std::optional<cli::Stored> stored;
        if (creds.Mode == "stored") {
            try {
                stored = cli::DefaultStore()->Load();
            } catch (...) {
                // A missing stored session is not a failure: the run goes on with the
                // environment's credentials alone. Any other load error is rethrown.
                if (!cli::IsNotFound(std::current_exception())) throw;
            }
        }
        const std::string base = apiBase();
        if (stored) {
            if (auto mismatch = cli::APIBaseMismatch(stored->APIBase, base)) throw *mismatch;
            creds.Session = stored->Session;
            creds.Source = stored->Source;
        }
        cli::activeCredentials = creds;
        ClientSetup setup{mcp::NewClient(base), creds.TopicID};
        setup.Client.UserAgent = std::string("vyn-cli/") + CLIVersion;
        cli::Apply(&setup.Client, creds);
        return setup;
    } catch (...) {
        // The recorded credentials are reset on any failure, so later error mapping never sees
        // half-built credentials.
        cli::activeCredentials = cli::Resolved{};
        throw;
    }
}

}  // namespace cmd
