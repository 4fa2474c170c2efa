/*
 * Defines the per-command service deadline and the context derived from it.
 */
#include "cmd/vyn-cli/deadline.h"

namespace cmd {

std::chrono::milliseconds serviceTimeout{30000};

mcp::Context serviceContext() { return mcp::Context().WithTimeout(serviceTimeout); }

}  // namespace cmd
