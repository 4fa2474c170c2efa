/*
 * Lists a topic's envelopes. It defines its flags, resolves credentials through newClient, and
 * takes the topic from -topic, which defaults to the client's topic. After checking read access
 * with cli::GuardRead, it fetches the envelopes under a fresh service context. It prints either
 * the raw JSON or one line per envelope with id, timestamp and title, plus optional run and return
 * lines. Every field goes through Printable first.
 */
#include <stdexcept>

#include "cmd/vyn-cli/commands.h"
#include "cmd/vyn-cli/deadline.h"
#include "cmd/vyn-cli/output.h"
#include "internal/mcp/rawjson.h"
#include "internal/mcp/read.h"
#include "internal/vynenv/text.h"

namespace cmd {

void cmdList(const std::vector<std::string>& args, IO& io) {
    FlagSet fs("list", OnError::Stop, "usage: vyn-cli list [-topic t_\u2026] [-json]", io.err);
    bool& json = fs.Bool("json", false, "print raw JSON");
    // The credentials come first: their failure is reported even when the
    // flags are bad.
    const ClientSetup setup = newClient();
    // The default depends on setup, so this flag can only be defined after newClient.
    std::string& topicFlag = fs.String("topic", setup.TopicID, "topic id (defaults to $VYN_TOPIC_ID)");
    fs.Parse(args);

    const std::string topic = vynenv::TrimSpace(topicFlag);
    if (topic.empty()) throw std::runtime_error("list: no topic (set -topic or VYN_TOPIC_ID)");
    cli::GuardRead(topic, cli::activeCredentials);

    const auto envelopes = mcp::ListEnvelopes(setup.Client, serviceContext(), topic);
    if (json) {
        writeJSON(io.out, rawListJSON(envelopes));
        return;
    }
    // An absent list prints nothing in text mode.
    if (!envelopes) return;
    for (const std::string& raw : *envelopes) {
        // Each envelope must be a JSON object, and a missing text member prints as empty.
        const std::string_view e = recordObject(mcp::rawjson::Whole(raw), "an envelope");
        const std::string id = vynenv::Printable(textMember(e, "id"));
        const std::string ts = vynenv::Printable(textMember(e, "ts"));
        const std::string title = vynenv::Printable(textMember(e, "title"));
        const std::string runID = vynenv::Printable(textMember(e, "run_id"));
        const std::string returnURL = vynenv::Printable(textMember(e, "return_url"));
        io.out << id << "  " << ts << "  " << title << "\n";
        if (!runID.empty()) io.out << "    run " << runID << "\n";
        if (!returnURL.empty()) io.out << "    return " << returnURL << "\n";
    }
}

}  // namespace cmd
