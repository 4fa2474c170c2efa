// topic list and topic show: what discovery finds, as aligned text or JSON.
#include <stdexcept>

#include "cmd/vyn-cli/commands.h"
#include "internal/cli/auth.h"
#include "internal/cli/discovery.h"
#include "internal/cli/json.h"
#include "internal/vynenv/text.h"

namespace cmd {

namespace {

constexpr const char* kTopicUsage = "usage: vyn-cli topic list [--json] | show <alias-or-id> [--json]";

// Discovery with the run's credentials: a session token, or an account key
// (which sees owned topics only).
cli::Discovery discoveryClient() {
    // Its result is discarded: it is called for its effects and failures, and it runs before the
    // credentials are checked.
    newClient();
    cli::GuardTopics(cli::activeCredentials);
    cli::Discovery d;
    d.Base = apiBase();
    d.Session = cli::activeCredentials.Session;
    // The session is always copied, but the account key only in account mode.
    if (cli::activeCredentials.Mode == "account") d.AccountKey = cli::activeCredentials.AccountKey;
    return d;
}

// The value padded on the right with blanks to width characters.
std::string pad(const std::string& s, std::size_t width) {
    std::size_t chars = 0;
    // Counts runes, not bytes: i moves forward by each rune's byte length. "café" is 5 bytes but 4
    // characters, so padding it to 6 adds 2 blanks.
    for (std::size_t i = 0; i < s.size(); ++chars) i += vynenv::DecodeRune(s, i).Width;
    // A value already as wide as the column, or wider, comes back unchanged and is never cut.
    return chars >= width ? s : s + std::string(width - chars, ' ');
}

// Texts of the service, and of the subscriptions file, shown without their
// control characters (and padded as shown).
std::string shown(const std::string& s) { return vynenv::Printable(s); }

// The placeholder is a fixed text and needs no filtering.
std::string aliasOrNone(const std::string& alias) { return alias.empty() ? "(no alias)" : shown(alias); }

// Indented JSON with a final line feed; a failed write is the command's failure.
void writeDoc(std::ostream& w, const nlohmann::ordered_json& doc) {
    w << cli::EncodeJSON(doc, 2) << "\n";
    // The stream is flushed before its state is checked, so that a failure still held in the
    // buffer is caught too.
    w.flush();
    if (!w) throw std::runtime_error("write output: the output cannot be written");
}

void cmdTopicList(const std::vector<std::string>& args, IO& io) {
    FlagSet fs("topic list", OnError::Stop, "usage: vyn-cli topic list [--json]", io.err);
    const bool& asJSON = fs.Bool("json", false, "print JSON");
    fs.Parse(args);

    const cli::Discovery d = discoveryClient();
    // Discovery runs under its own 30-second timeout.
    const mcp::Context ctx = mcp::Context().WithTimeout(std::chrono::seconds(30));
    cli::ListResult list = d.List(ctx);

    if (asJSON) {
        writeDoc(io.out, cli::ToJSON(cli::TopicListDoc{std::move(list.Rows), list.Truncated}));
        return;
    }
    // An empty list prints a single line; the loop below then has nothing to print.
    if (list.Rows.empty()) io.out << "no topics\n";
    for (const auto& r : list.Rows) {
        // Fixed columns of 24, 22 and 8 characters for alias, topic id and visibility, then the
        // permissions.
        io.out << pad(aliasOrNone(r.Alias), 24) << ' ' << pad(shown(r.TopicID), 22) << ' '
               << pad(shown(r.Visibility), 8) << ' '
               << (r.CanPublish ? "publish+listen" : "listen") << "\n";
    }
    io.out.flush();
    // The warning goes to stderr only after stdout has been flushed, so on a shared terminal it
    // appears after the rows.
    if (list.Truncated) io.err << "warning: listing truncated at 50; some topics may be missing\n";
}

void cmdTopicShow(const std::vector<std::string>& args, IO& io) {
    FlagSet fs("topic show", OnError::Stop, "usage: vyn-cli topic show <alias-or-id> [--json]", io.err);
    const bool& asJSON = fs.Bool("json", false, "print JSON");
    fs.Parse(args);
    // With no argument, usage is printed before the failure is thrown; arguments after the first
    // are ignored.
    if (fs.NArg() == 0) {
        fs.Usage();
        throw std::runtime_error("topic show: expected an alias or topic id");
    }
    const std::string query = fs.Arg(0);

    const cli::Discovery d = discoveryClient();
    const mcp::Context ctx = mcp::Context().WithTimeout(std::chrono::seconds(30));
    cli::TopicDoc doc = d.Show(ctx, query);
    try {
        // Peers come from the local subscriptions file; a failure to load them or to attach them
        // leaves the document without peers.
        cli::AttachPeers(doc, cli::LoadSubscriptions());
    } catch (const std::exception&) {
        // an unreadable subscriptions file only means no peers
    }

    if (asJSON) {
        writeDoc(io.out, cli::ToJSON(doc));
        return;
    }
    const cli::TopicRow& r = doc.Row;
    // The labels are padded so that the values line up in one column.
    io.out << "alias:      " << aliasOrNone(r.Alias) << "\n";
    io.out << "topic_id:   " << shown(r.TopicID) << "\n";
    if (!r.Visibility.empty()) io.out << "visibility: " << shown(r.Visibility) << "\n";
    if (!r.CryptoMode.empty()) io.out << "crypto:     " << shown(r.CryptoMode) << "\n";
    io.out << "can_publish: " << (r.CanPublish ? "true" : "false") << "\n";
    io.out << "can_listen:  " << (r.CanListen ? "true" : "false") << "\n";
    for (const auto& g : doc.Grants) io.out << "grant:      " << shown(g.Kind) << " " << shown(g.KeyID) << "\n";
    for (const auto& p : doc.Peers) {
        io.out << "peer:       " << shown(p.Alias) << " " << shown(p.TopicID) << " (" << shown(p.Direction) << ")\n";
    }
    io.out.flush();
}

}  // namespace

void cmdTopic(const std::vector<std::string>& args, IO& io) {
    if (args.empty()) {
        io.err << kTopicUsage << "\n";
        throw std::runtime_error("topic: expected list or show");
    }
    // Everything after the subcommand word is handed to that subcommand's own flag set.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "list") return cmdTopicList(rest, io);
    if (args[0] == "show") return cmdTopicShow(rest, io);
    io.err << kTopicUsage << "\n";
    // The unknown word is quoted in the error, after the usage has been printed.
    throw std::runtime_error("topic: unknown subcommand " + vynenv::Quote(args[0]));
}

}  // namespace cmd
