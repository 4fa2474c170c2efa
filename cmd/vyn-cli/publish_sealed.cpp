// Encrypted publishing: every attempt catches up on the topic's commits,
// seals the body in the epoch the device has then reached and posts the
// ciphertext. Only an "epoch_stale" answer to the first post earns a second
// attempt.
#include <exception>
#include <stdexcept>

#include "cmd/vyn-cli/publish.h"
#include "internal/cli/creds.h"
#include "internal/mcp/mls_calls.h"
#include "internal/mlshelper/bridge.h"

namespace cmd {

namespace {

constexpr int kAttempts = 2;

// Whether the failure is, or wraps, the service's "epoch_stale" answer.
bool isEpochStale(std::exception_ptr failure) {
    const auto apiErr = cli::FindNested<mcp::APIError>(failure);
    return apiErr && apiErr->Code == "epoch_stale";
}

}  // namespace

std::string publishSealed(const mcp::Context& ctx, const mcp::Client& client, const std::string& topic,
                          const std::string& title, const std::string& idempotencyKey, const std::string& body,
                          const std::string& runID, const std::string& returnURL) {
    const mlshelper::ByteView plain(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    for (int attempt = 1;; ++attempt) {
        try {
            mcp::CatchUp(client, ctx, topic);
        } catch (const std::exception&) {
            // A log that could not be replayed shows in the seal or the post.
        }
        // A catch-up cut short by the deadline ends the publish here: sealing
        // now would spend a ratchet step on a message that can no longer be
        // posted.
        ctx.Check();

        mlshelper::SealResult sealed;
        try {
            sealed = mlshelper::Seal(topic, plain);
        } catch (const std::exception& e) {
            std::throw_with_nested(std::runtime_error(std::string("publish: encrypted topic: ") + e.what()));
        }

        try {
            return mcp::PublishMLS(client, ctx, topic, title, static_cast<uint64_t>(sealed.Epoch), sealed.Ciphertext,
                                   idempotencyKey, runID, returnURL, "");
        } catch (const std::exception& e) {
            if (!isEpochStale(std::current_exception())) throw;
            if (attempt < kAttempts) continue;
            std::throw_with_nested(std::runtime_error(
                std::string("publish: this device's encryption state is still behind the topic after catching up "
                            "(check vyn-cli mls epoch): ") +
                e.what()));
        }
    }
}

}  // namespace cmd
