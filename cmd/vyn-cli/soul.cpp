/*
 * Runs the soul command: it fetches a topic's soul document, and either prints it again as generic
 * JSON or reads its members and prints a short human summary.
 */
#include <stdexcept>

#include "cmd/vyn-cli/commands.h"
#include "cmd/vyn-cli/deadline.h"
#include "cmd/vyn-cli/output.h"
#include "internal/mcp/rawjson.h"
#include "internal/mcp/read.h"
#include "internal/vynenv/text.h"

namespace cmd {

void cmdSoul(const std::vector<std::string>& args, IO& io) {
    FlagSet fs("soul", OnError::Stop, "usage: vyn-cli soul [-json] <topic_id>", io.err);
    bool& json = fs.Bool("json", false, "print raw JSON");
    // Flags are parsed before the client is set up, so a bad flag is reported before any
    // configuration failure; the argument count is only checked after setup.
    fs.Parse(args);
    // The request carries no token, but a broken configuration still ends
    // the command here.
    const ClientSetup setup = newClient();
    if (fs.NArg() != 1) throw std::runtime_error("soul: expected one topic id");

    const std::string doc = mcp::TopicSoul(setup.Client, serviceContext(), fs.Arg(0));
    if (json) {
        writeJSON(io.out, genericJSON(doc));
        return;
    }
    // A null soul reads as an empty object, which leaves every field empty and frozen false.
    const std::string_view soul = recordObject(mcp::rawjson::Whole(doc), "the soul");
    // Every text is the topic owner's: shown without its control characters.
    const auto shown = [](std::string_view object, std::string_view name) {
        return vynenv::Printable(textMember(object, name));
    };
    const std::string topicID = shown(soul, "topic_id");
    const std::string alias = shown(soul, "alias");
    const std::string visibility = shown(soul, "visibility");
    const bool frozen = boolMember(soul, "frozen");
    const std::string description = shown(soul, "description");
    const std::string homepage = shown(soul, "homepage");
    const std::string avatar = shown(soul, "avatar_url");
    struct Social {
        std::string name, url;
    };
    std::vector<Social> socials;
    for (std::string_view s : listMember(soul, "socials")) {
        // Each social entry must itself be an object or null; a null entry gives a link with an
        // empty name and url.
        const std::string_view link = recordObject(s, "a social link");
        socials.push_back({shown(link, "name"), shown(link, "url")});
    }

    // The alias falls back to the topic id: alias "", topic "t_x" and visibility "public" print
    // "t_x [t_x] · public".
    io.out << (alias.empty() ? topicID : alias) << " [" << topicID << "] \u00b7 " << visibility << "\n";
    if (frozen) io.out << "frozen\n";
    // The description is set off from the header line by a blank line.
    if (!description.empty()) io.out << "\n" << description << "\n";
    if (!homepage.empty()) io.out << "\nhomepage: " << homepage << "\n";
    if (!avatar.empty()) io.out << "avatar: " << avatar << "\n";
    for (const Social& s : socials) io.out << "social: " << s.name << " \u2014 " << s.url << "\n";
}

}  // namespace cmd
