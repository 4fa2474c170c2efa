#include <stdexcept>

#include "cmd/vyn-cli/commands.h"

namespace cmd {

void cmdMls(const std::vector<std::string>& /*args*/, IO& /*io*/) {
    throw std::runtime_error("mls: not available yet");
}

}  // namespace cmd
