#include <stdexcept>

#include "cmd/vyn-cli/commands.h"
#include "cmd/vyn-cli/deadline.h"
#include "internal/mcp/read.h"
#include "internal/vynenv/text.h"

namespace cmd {

void cmdRead(const std::vector<std::string>& args, IO& io) {
    FlagSet fs("read", OnError::Stop, "usage: vyn-cli read [-topic t_\u2026] <message_id>", io.err);
    // The credentials come first: their failure is reported even when the
    // flags are bad.
    const ClientSetup setup = newClient();
    std::string& topicFlag = fs.String("topic", setup.TopicID, "topic id for per-topic key selection (optional)");
    fs.Parse(args);
    if (fs.NArg() != 1) throw std::runtime_error("read: expected one message id");

    // The topic may stay empty: it only selects a per-topic key and lets an
    // encrypted body be opened.
    const std::string topic = vynenv::TrimSpace(topicFlag);
    cli::GuardRead(topic, cli::activeCredentials);

    const mcp::Body body = mcp::FetchBody(setup.Client, serviceContext(), fs.Arg(0), topic);
    io.out << body.Data;
    if (body.Data.empty() || body.Data.back() != '\n') io.out << '\n';
    io.out.flush();
    if (!io.out) throw std::runtime_error("write stdout: the message body could not be written");
}

}  // namespace cmd
