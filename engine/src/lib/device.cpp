#include "engine/src/lib/device.h"

#include <sys/stat.h>

#include <system_error>

#include "engine/src/lib/files.h"
#include "engine/src/lib/signing.h"

namespace engine {

namespace {

bool file_status_readable(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

void make_directories(const std::filesystem::path& dir) {
    if (dir.empty()) return;  // the working directory
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Failure(ec.message());
}

mls::CredentialWithKey basic_credential(std::string_view identity, const mls::Bytes& public_key) {
    return {mls::BasicCredential{mls::Bytes(identity.begin(), identity.end())}, public_key};
}

}  // namespace

Provider open_store(const std::filesystem::path& path) {
    make_directories(path.parent_path());
    auto db = Connection::open(sqlite_file_name(path), kStoreOpenFlags);
    run_migrations(*db);  // a failure drops (closes) the connection
    return Provider{std::make_unique<SqliteStorage>(std::move(db))};
}

Device open_device(const std::string& directory) {
    const std::filesystem::path dir(directory);
    auto text = read_whole_file(dir / kDeviceFileName);
    if (!text) throw Failure("no device in this directory");
    DeviceFile file = parse_device_file(*text);
    mls::Bytes public_key = decode_public_key_hex(file.public_key);

    Provider provider = open_store(dir / kStoreFileName);
    mls::SignatureKeyPair signer;
    try {
        auto stored = provider.store().get(mls::Table::SignatureKeys, {mls::signature_key_id(public_key)});
        if (!stored) throw Failure("signature key missing from device store");
        signer = mls::signature_key_from_json(*stored);
    } catch (const mls::Error&) {
        throw Failure("signature key missing from device store");
    }
    mls::CredentialWithKey credential = basic_credential(file.identity, signer.public_key);
    return Device{dir, std::move(provider), std::move(signer), std::move(credential)};
}

Device ensure_device(const std::string& directory, std::string_view identity) {
    const std::filesystem::path dir(directory);
    const auto device_file = dir / kDeviceFileName;
    if (file_status_readable(device_file)) return open_device(directory);

    if (identity.empty() || identity.size() > kMaxIdentityBytes) throw Failure("identity must be 1–128 bytes");
    make_directories(dir);
    if (file_status_readable(device_file)) throw Failure("device already exists");

    Provider provider = open_store(dir / kStoreFileName);

    mls::SignatureKeyPair signer;
    try {
        signer.private_key = new_signature_seed();
        signer.public_key = signature_public_key(signer.private_key);
        mls::StorageBatch batch;
        batch.put(mls::Table::SignatureKeys, {mls::signature_key_id(signer.public_key, signer.scheme)},
                  mls::signature_key_json(signer));
        provider.store().apply(batch);
    } catch (const mls::Error& e) {
        throw Failure(e.what());
    }

    mls::CredentialWithKey credential = basic_credential(identity, signer.public_key);
    DeviceFile file{std::string(identity), encode_hex(signer.public_key)};
    write_file_replacing(device_file, write_device_file(file));
    return Device{dir, std::move(provider), std::move(signer), std::move(credential)};
}

void release_device(Device&& device) {
    // Statements are finalized before the connection closes (Connection's
    // destructor); the Secret wipes the private key.
    Device released(std::move(device));
}

}  // namespace engine
