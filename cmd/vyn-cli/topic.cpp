#include <stdexcept>

#include "cmd/vyn-cli/commands.h"

namespace cmd {

void cmdTopic(const std::vector<std::string>& /*args*/, IO& /*io*/) {
    throw std::runtime_error("topic: not available yet");
}

}  // namespace cmd
