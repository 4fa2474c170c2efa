#include <stdexcept>

#include "cmd/vyn-cli/commands.h"

namespace cmd {

void cmdAuth(const std::vector<std::string>& /*args*/, IO& /*io*/) {
    throw std::runtime_error("auth: not available yet");
}

}  // namespace cmd
