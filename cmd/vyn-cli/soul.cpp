#include <stdexcept>

#include "cmd/vyn-cli/commands.h"

namespace cmd {

void cmdSoul(const std::vector<std::string>& /*args*/, IO& /*io*/) {
    throw std::runtime_error("soul: not available yet");
}

}  // namespace cmd
