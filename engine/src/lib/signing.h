// The device's Ed25519 signature keys. Kept apart from the storage headers:
// mls/crypto.h and mls/storage.h each declare a struct mls::SignatureKeyPair,
// so no file can include both.
#pragma once

#include "mls/bytes.h"

namespace engine {

// A fresh 32-byte Ed25519 private seed from the system's random source
// (getrandom).
mls::Secret new_signature_seed();
// The 32-byte Ed25519 public key of a private seed; throws mls::Error.
mls::Bytes signature_public_key(const mls::Secret& seed);

}  // namespace engine
