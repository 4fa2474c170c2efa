// The key store: the rows of signature_keys in a device directory's
// mls.sqlite, moved in and out as signature blobs, and wiped.
//
// Signature blob (integers big-endian):
//   "VYNKSIG1" | u16 version = 1 | u16 provider_version
//   | u32 len1 | public_key (len1) | u32 len2 | signature_key (len2)
// with 1 <= len1, len2 <= 65536 and nothing after the last field. The two
// fields are the row's column values, moved byte for byte and never decoded.
//
// These operations open neither device.json nor a Device and run no
// migrations: each opens the existing store on its own and closes it before
// returning. Failures are Failure texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/src/lib/failure.h"
#include "engine/src/lib/sqlite_store.h"
#include "mls/bytes.h"

namespace engine {

inline constexpr char kSignatureBlobMagic[] = "VYNKSIG1";
inline constexpr uint16_t kSignatureBlobVersion = 1;
inline constexpr size_t kSignatureFieldMax = 65536;

// Opens the store at `path` read-write without creating it (a missing file
// is an error), extended result codes on, busy time-out 5000 ms.
std::unique_ptr<Connection> open_existing_store(const std::filesystem::path& path);

// The number of rows in signature_keys.
int64_t count_signature_keys(Connection& db);

// Stores the blob's key: into an empty table as its only row, or over the
// one stored row with the same public key. Refuses ("signature key already
// in device store") a table holding another key or two keys or more; a
// refused import changes nothing.
void import_signature_blob(const std::string& directory, std::span<const uint8_t> blob);

// The stored key as a signature blob; nullopt when there is nothing to
// export (no mls.sqlite, or no row). The blob carries the private key.
std::optional<mls::Secret> export_signature_blob(const std::string& directory);

// Overwrites every stored key with zeros, then deletes the rows, with
// secure_delete on and the rollback journal in memory. Succeeds without
// creating anything when there is no mls.sqlite.
void wipe_signature_keys(const std::string& directory);

}  // namespace engine
