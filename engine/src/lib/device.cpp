#include "engine/src/lib/device.h"

#include <sys/stat.h>

#include <chrono>

#include "engine/src/lib/dir_lock.h"
#include "engine/src/lib/files.h"
#include "engine/src/lib/signing.h"

namespace engine {

namespace {

bool file_status_readable(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Creation waits for the directory lock longer than a group operation does:
// it happens once per device, and a second `init` that gives up while the
// first is still creating would fail for no good reason.
constexpr std::chrono::milliseconds kCreationLockWait{30000};

// A process killed between writing device.json's temporary file and
// renaming it leaves that file behind. Only creation writes device.json, and
// it holds the directory lock while it does, so a leftover seen under the
// lock belongs to no running process.
void remove_device_file_leftovers(const std::filesystem::path& dir) {
    if (replacement_leftovers(dir, kDeviceFileName).empty()) return;  // the usual case: no lock needed
    try {
        DirectoryLock lock(dir);
        remove_replacement_leftovers(dir, kDeviceFileName);
    } catch (const Failure&) {
        // A busy or unreadable directory: the leftover waits for the next open.
    }
}

Device create_device(const std::filesystem::path& dir, std::string_view identity);

mls::CredentialWithKey basic_credential(std::string_view identity, const mls::Bytes& public_key) {
    return {mls::BasicCredential{mls::Bytes(identity.begin(), identity.end())}, public_key};
}

}  // namespace

namespace {

// The store's connection, the file (and its directories) made first when
// missing; not migrated yet.
Provider connect_store(const std::filesystem::path& path) {
    make_private_directories(path.parent_path());
    create_private_file(path);
    return Provider{std::make_unique<SqliteStorage>(Connection::open(sqlite_file_name(path), kStoreOpenFlags))};
}

// The stored signature key document under `public_key`, read after making
// sure the store is migrated. The usual open finds the history complete: the
// history and the key are then read under one read transaction, so the
// store's lock is taken once.
std::optional<std::string> stored_signature_key(Provider& provider, const mls::Bytes& public_key) {
    Connection& db = provider.store().connection();
    const std::vector<mls::Json> key{mls::signature_key_id(public_key)};
    {
        ReadTransaction reading(db);
        if (migrations_current(db)) return provider.store().stored_text(mls::Table::SignatureKeys, key);
    }
    run_migrations(db);
    return provider.store().stored_text(mls::Table::SignatureKeys, key);
}

}  // namespace

Provider open_store(const std::filesystem::path& path) {
    Provider provider = connect_store(path);
    run_migrations(provider.store().connection());  // a failure drops (closes) the connection
    return provider;
}

namespace {

// Migrates the store when needed, then reads the key device.json names.
void read_signer(Device& device, const DeviceFile& file) {
    const mls::Bytes public_key = decode_public_key_hex(file.public_key);
    try {
        const std::optional<std::string> stored = stored_signature_key(device.provider, public_key);
        if (!stored) throw Failure("signature key missing from device store");
        device.signer = mls::signature_key_from_json(mls::Json::parse(*stored));
    } catch (const mls::Json::exception&) {
        throw Failure("signature key missing from device store");
    } catch (const mls::Error&) {
        throw Failure("signature key missing from device store");
    }
    device.credential = basic_credential(file.identity, device.signer.public_key);
}

}  // namespace

Device open_device(const std::string& directory, KeyRead key) {
    const std::filesystem::path dir(directory);
    remove_device_file_leftovers(dir);
    auto text = read_whole_file(dir / kDeviceFileName);
    if (!text) throw Failure("no device in this directory");
    DeviceFile file = parse_device_file(*text);
    // A malformed key is reported at the open, whenever the key is read.
    decode_public_key_hex(file.public_key);

    Device device{dir, connect_store(dir / kStoreFileName), {}, {}, std::nullopt};
    if (key == KeyRead::Now)
        read_signer(device, file);
    else
        device.key_to_read = std::move(file);
    return device;
}

void require_signer(Device& device) {
    if (!device.key_to_read) return;
    // The migrations are checked (and applied) here too: a refusal before
    // this point reads one row and writes nothing, and a store it cannot
    // read (not migrated yet, or by a program that knows other migrations)
    // makes it fail, which is a refusal too.
    read_signer(device, *device.key_to_read);
    device.key_to_read.reset();
}

Device ensure_device(const std::string& directory, std::string_view identity, KeyRead key) {
    const std::filesystem::path dir(directory);
    const auto device_file = dir / kDeviceFileName;
    if (file_status_readable(device_file)) return open_device(directory, key);

    if (identity.empty() || identity.size() > kMaxIdentityBytes) throw Failure("identity must be 1–128 bytes");
    make_private_directories(dir);
    // Creations racing on one directory take turns. The first makes the
    // device; one that finds device.json once it holds the lock was beaten to
    // it and fails, as a creation started later would: it must not report
    // the other caller's device, made with another identity, as its own.
    DirectoryLock lock(dir, kCreationLockWait);
    remove_replacement_leftovers(dir, kDeviceFileName);
    if (file_status_readable(device_file)) throw Failure("device already exists");
    return create_device(dir, identity);
}

namespace {

// The device's store, key and device.json; the caller holds the directory lock.
Device create_device(const std::filesystem::path& dir, std::string_view identity) {
    const auto device_file = dir / kDeviceFileName;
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
    return Device{dir, std::move(provider), std::move(signer), std::move(credential), std::nullopt};
}

}  // namespace

void release_device(Device&& device) {
    // Statements are finalized before the connection closes (Connection's
    // destructor); the Secret wipes the private key.
    Device released(std::move(device));
}

}  // namespace engine
