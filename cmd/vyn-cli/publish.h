// Publishing to a topic whose crypto mode is "e2e_mls".
#pragma once

#include <string>

#include "internal/mcp/client.h"

namespace cmd {

// Seals the body with the topic's MLS group and posts the ciphertext (after
// catching up on the topic's commits, and once more after an "epoch_stale"
// answer); returns the new message id. Runs under ctx, the publish
// command's deadline. The caller has already refused to go on without a
// device directory. Defined in publish_sealed.cpp.
std::string publishSealed(const mcp::Context& ctx, const mcp::Client& client, const std::string& topic,
                          const std::string& title, const std::string& idempotencyKey, const std::string& body,
                          const std::string& runID, const std::string& returnURL);

}  // namespace cmd
