#include <stdexcept>

#include "cmd/vyn-cli/commands.h"

namespace cmd {

void cmdPublish(const std::vector<std::string>& /*args*/, IO& /*io*/) {
    throw std::runtime_error("publish: not available yet");
}

}  // namespace cmd
