// The service calls of end-to-end encrypted topics: bringing the device's
// group up to date with the topic's commit log, posting a sealed message,
// and opening an encrypted body. The MLS work is the bridge's, on the device
// directory of VYN_MLS_DIR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/mcp/client.h"
#include "internal/mcp/read.h"
#include "internal/mlshelper/mlshelper.h"

namespace mcp {

// How much of the commit log is read.
inline constexpr std::size_t kCommitLogLimit = 8388608;

// The cipher suite of every sealed message.
inline constexpr const char* kCipherSuite = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";

// Fetches the topic's whole commit log and hands each Welcome, then each
// commit, to the device's group, entry by entry. Never fails: a refused or
// broken log, an undecodable entry and every refusal by the group are passed
// over in silence. It stops between entries once the context is done; the
// caller checks the context before it goes on to seal or open.
void CatchUp(const Client& c, const Context& ctx, const std::string& topic);

// Posts an MLS application message sealed in epoch; returns the new message
// id ("" when the answer names none). The title, idempotency key, run id,
// return URL and preview are sent only when not empty; the title travels in
// the clear. Throws, before anything is sent, when there is no publish token
// for the topic; an answer outside 200..299 is an APIError.
std::string PublishMLS(const Client& c, const Context& ctx, const std::string& topic, const std::string& title,
                       uint64_t epoch, mlshelper::ByteView ciphertext, const std::string& idempotencyKey,
                       const std::string& runID, const std::string& returnURL, const std::string& preview);

// Standard base64 with "=" padding.
std::string Base64Encode(mlshelper::ByteView data);
// Nothing when the text is not standard padded base64 (white space included).
std::optional<mlshelper::Bytes> Base64Decode(std::string_view text);

namespace internal {

// The catch-up itself.
void applyCommits(const Client& c, const Context& ctx, const std::string& topic);

// Opens an encrypted body of the topic (already read) after catching up on
// its commits, under the same context. The plaintext comes back as
// "text/markdown; charset=utf-8"; a body that cannot be opened throws
// "encrypted body (crypto_mode e2e_mls); " and the bridge's message, with the
// bridge's error nested.
Body openMLSBody(const Client& c, const Context& ctx, const std::string& topic, const std::string& ciphertext);

}  // namespace internal

}  // namespace mcp
