#include <stdexcept>

#include "cmd/vyn-cli/commands.h"

namespace cmd {

void cmdRead(const std::vector<std::string>& /*args*/, IO& /*io*/) {
    throw std::runtime_error("read: not available yet");
}

}  // namespace cmd
