/*
 * Makes random Ed25519 signature seeds of the suite's key length and derives their public keys.
 */
#include "engine/src/lib/signing.h"

#include "mls/crypto.h"

namespace engine {

mls::Secret new_signature_seed() { return mls::random_secret(mls::suite::kSignKeyLen); }

mls::Bytes signature_public_key(const mls::Secret& seed) { return mls::ed25519_public_key(seed); }

}  // namespace engine
