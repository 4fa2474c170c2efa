/*
 * Implements the topics subcommand. After the flags are parsed and a client is set up, it fetches
 * the topic list once. With -json it writes the service's document through genericJSON. Otherwise
 * it reads every topic's fields into rows and prints one line per topic: id, visibility and alias,
 * separated by two spaces.
 */
#include <stdexcept>

#include "cmd/vyn-cli/commands.h"
#include "cmd/vyn-cli/deadline.h"
#include "cmd/vyn-cli/output.h"
#include "internal/mcp/rawjson.h"
#include "internal/mcp/read.h"
#include "internal/vynenv/text.h"

namespace cmd {

void cmdTopics(const std::vector<std::string>& args, IO& io) {
    FlagSet fs("topics", OnError::Stop, "usage: vyn-cli topics [-json]", io.err);
    bool& json = fs.Bool("json", false, "print raw JSON");
    fs.Parse(args);
    const ClientSetup setup = newClient();
    cli::GuardTopics(cli::activeCredentials);

    const std::string doc = mcp::ListTopics(setup.Client, serviceContext());
    // With -json the function returns before any topic field is read, so none of the per-topic
    // reads below apply to that output.
    if (json) {
        writeJSON(io.out, genericJSON(doc));
        return;
    }
    // The whole list is read before anything is printed.
    const std::string_view list = recordObject(mcp::rawjson::Whole(doc), "the topic list");
    struct Row {
        std::string id, visibility, alias;
    };
    std::vector<Row> rows;
    for (std::string_view t : listMember(list, "topics")) {
        const std::string_view topic = recordObject(t, "a topic");
        (void)textMember(topic, "label");
        (void)textMember(topic, "plan");
        rows.push_back({textMember(topic, "topic_id"), textMember(topic, "visibility"), textMember(topic, "alias")});
    }
    for (const Row& r : rows) {
        io.out << vynenv::Printable(r.id) << "  " << vynenv::Printable(r.visibility) << "  "
               << vynenv::Printable(r.alias) << "\n";
    }
}

}  // namespace cmd
