// The device directory: device.json names the device (identity and signature
// public key), mls.sqlite is its store. Every engine operation opens the
// device, works on the Device record and releases it before returning;
// nothing is kept between operations.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/lib/device_file.h"
#include "engine/src/lib/failure.h"
#include "engine/src/lib/sqlite_store.h"
#include "mls/key_package.h"
#include "mls/storage.h"

namespace engine {

inline constexpr const char* kDeviceFileName = "device.json";
inline constexpr const char* kStoreFileName = "mls.sqlite";
inline constexpr size_t kMaxIdentityBytes = 128;

// What the MLS library works with: the storage over the open mls.sqlite.
// (The library's crypto needs no per-device object: its randomness comes
// from the system's random source on each use.)
struct Provider {
    std::unique_ptr<SqliteStorage> storage;
    SqliteStorage& store() { return *storage; }
};

// One opened device, owned by one engine operation on one thread. Dropping
// it (or release_device) closes the store and wipes the private key.
struct Device {
    std::filesystem::path directory;  // as the caller gave it
    Provider provider;
    mls::SignatureKeyPair signer;  // Ed25519 (0x0807)
    // A basic credential (0x0001) over the identity's bytes, with the
    // signer's public key.
    mls::CredentialWithKey credential;
    // What device.json says, while the signature key is still to be read
    // (KeyRead::WhenNeeded); signer and credential are empty until then.
    std::optional<DeviceFile> key_to_read;
};

// When opening a device checks the store's migrations and reads its
// signature key: at once, or when an operation first goes past its refusals
// (require_signer). Refusing a message that the device has already handled
// needs neither, and a catch-up refuses many.
enum class KeyRead { Now, WhenNeeded };

// Opens the device of `directory`, or creates it with `identity` (1 to 128
// bytes) when device.json does not exist: the directory and its parents,
// the store with a new signature key, then device.json. An existing device
// is opened whatever `identity` says. A creation that finds device.json made
// by another caller meanwhile fails with "device already exists", so one
// creation succeeds and the store gets one signature key. Throws Failure.
Device ensure_device(const std::string& directory, std::string_view identity, KeyRead key = KeyRead::Now);

// Opens the existing device of `directory`: reads device.json, opens the
// store (creating and migrating it when missing) and reads the signature key
// named by device.json (with KeyRead::WhenNeeded, the migration check and the
// key wait for require_signer). Throws Failure.
Device open_device(const std::string& directory, KeyRead key = KeyRead::Now);

// Migrates the store and reads the signature key of a device opened with
// KeyRead::WhenNeeded, if not done yet; fails as open_device would have
// ("signature key missing from device store" when the key is not there).
void require_signer(Device& device);

// Opens (creating it and its parent directories when missing) and migrates
// the store at `path`. Throws Failure.
Provider open_store(const std::filesystem::path& path);

// Closes the store and drops every part of the device.
void release_device(Device&& device);

}  // namespace engine
