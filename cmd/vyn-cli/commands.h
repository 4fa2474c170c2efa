// The handlers of the command table; each lives in its own source file.
#pragma once

#include <string>
#include <vector>

#include "cmd/vyn-cli/main.h"

namespace cmd {

void cmdAuth(const std::vector<std::string>& args, IO& io);
void cmdPublish(const std::vector<std::string>& args, IO& io);
void cmdList(const std::vector<std::string>& args, IO& io);
void cmdRead(const std::vector<std::string>& args, IO& io);
void cmdSoul(const std::vector<std::string>& args, IO& io);
void cmdTopics(const std::vector<std::string>& args, IO& io);
void cmdTopic(const std::vector<std::string>& args, IO& io);
void cmdMls(const std::vector<std::string>& args, IO& io);
void cmdPeer(const std::vector<std::string>& args, IO& io);

}  // namespace cmd
