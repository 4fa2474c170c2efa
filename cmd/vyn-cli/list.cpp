#include <stdexcept>

#include "cmd/vyn-cli/commands.h"

namespace cmd {

void cmdList(const std::vector<std::string>& /*args*/, IO& /*io*/) {
    throw std::runtime_error("list: not available yet");
}

}  // namespace cmd
