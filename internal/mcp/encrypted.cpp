// The encrypted branch of reading: the body is opened with the device's
// group after catching up on the topic's commits.
#include "internal/mcp/mls_calls.h"
#include "internal/mcp/read.h"

namespace mcp::internal {

Body openEncryptedBody(const Client& c, const Context& ctx, const std::string& topic, const std::string& ciphertext) {
    return openMLSBody(c, ctx, topic, ciphertext);
}

}  // namespace mcp::internal
