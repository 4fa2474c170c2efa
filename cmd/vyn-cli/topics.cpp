#include <stdexcept>

#include "cmd/vyn-cli/commands.h"

namespace cmd {

void cmdTopics(const std::vector<std::string>& /*args*/, IO& /*io*/) {
    throw std::runtime_error("topics: not available yet");
}

}  // namespace cmd
