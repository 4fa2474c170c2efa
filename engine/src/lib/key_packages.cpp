/*
 * Builds a key package from the device's credential and signature key, stores its bundle, then
 * returns the key package's encoding.
 */
#include "engine/src/lib/key_packages.h"

#include "engine/src/lib/mls_call.h"
#include "mls/codec.h"

namespace engine {

mls::Bytes make_key_package(Device& device) {
    const mls::CredentialWithKey credential{device.credential.credential, device.signer.public_key};
    mls::KeyPackageBundle bundle =
        mls_call([&] { return mls::build_key_package(credential, device.signer.private_key); });
    // Stored before encoding: a failed store throws before any bytes are returned.
    store_changes(device, mls::store_key_package(bundle));
    return mls_call([&] { return mls::encode(bundle.key_package); });
}

}  // namespace engine
