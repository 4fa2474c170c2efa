/*
 * Carries out the key store operations on a directory's mls.sqlite. Each operation first checks
 * with stat that the file exists, then opens it through open_existing_store, so none of them
 * creates a store. Import validates the blob with parse_blob before touching the database, then
 * counts and writes inside one Transaction. Export reads every row, requires exactly one, and
 * rebuilds the blob with put_be. Wipe zeroes the key column before deleting the rows.
 */
#include "engine/src/keystore/keystore.h"

#include <sys/stat.h>

#include <cstring>

namespace engine {

namespace {

constexpr size_t kMagicLen = 8;
// kHeaderLen is 8 bytes of magic, 2 of version, 2 of provider version and 4 of len1. Adding len2's
// 4 bytes gives the fixed overhead of 20 used throughout.
constexpr size_t kHeaderLen = 16;  // magic, version, provider version, len1

std::filesystem::path store_path(const std::string& directory) {
    return std::filesystem::path(directory) / "mls.sqlite";
}

// This is an existence test only. A missing store is a failure for import but means nothing to do
// for export and wipe.
bool store_exists(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Reads four bytes most significant first; for example, bytes 00 00 01 00 give 256.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Appends the low n bytes of v, highest first; for example, v = 0x0102 with n = 2 appends 01 02.
// Bytes above n are dropped.
void put_be(mls::Bytes& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

struct BlobFields {
    uint16_t provider_version;
    std::span<const uint8_t> public_key;
    std::span<const uint8_t> signature_key;
};

// A blob must be exactly 20 + len1 + len2 bytes long. For example, len1 = 32 and len2 = 64 need
// 116 bytes, and a blob one byte longer or shorter is refused.
BlobFields parse_blob(std::span<const uint8_t> blob) {
    if (blob.size() < 20 || std::memcmp(blob.data(), kSignatureBlobMagic, kMagicLen) != 0)
        throw Failure("not a signature blob");
    // Bytes 8 and 9 are the big-endian format version, which must be 1.
    if (blob[8] != 0 || blob[9] != 1) throw Failure("signature blob format");
    uint16_t provider_version = uint16_t(blob[10] << 8 | blob[11]);
    const size_t len1 = be32(&blob[12]);
    // Requiring at least 20 + len1 bytes here keeps the read of len2, at offset 16 + len1, inside
    // the blob.
    if (len1 < 1 || len1 > kSignatureFieldMax || blob.size() < 20 + len1) throw Failure("signature blob length");
    const size_t len2 = be32(&blob[kHeaderLen + len1]);
    if (len2 < 1 || len2 > kSignatureFieldMax || blob.size() != 20 + len1 + len2)
        throw Failure("signature blob length");
    return {provider_version, blob.subspan(kHeaderLen, len1), blob.subspan(20 + len1, len2)};
}

const char* type_name(int t) {
    switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
    }
}

// Throws when column i does not hold the SQLite storage class `want`; the message names the column
// and the type actually found.
void check_column_type(const Query& q, int i, int want, const char* name) {
    int t = q.column_type(i);
    if (t != want)
        throw Failure(std::string("Invalid column type ") + type_name(t) + " at index: " + std::to_string(i) +
                      ", name: " + name);
}

}  // namespace

std::unique_ptr<Connection> open_existing_store(const std::filesystem::path& path) {
    return Connection::open(sqlite_file_name(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

int64_t count_signature_keys(Connection& db) {
    auto q = db.query("SELECT COUNT(*) FROM signature_keys");
    if (!q.step()) throw Failure("no row from count");
    return q.column_int64(0);
}

void import_signature_blob(const std::string& directory, std::span<const uint8_t> blob) {
    const auto path = store_path(directory);
    if (!store_exists(path)) throw Failure("no device store");
    const BlobFields f = parse_blob(blob);

    auto db = open_existing_store(path);
    // Count and write under one write lock, so that two imports into an
    // empty table cannot both insert; a refused import is rolled back whole.
    Transaction tx(*db);
    // The count is taken inside the transaction, so the choice between insert and update cannot go
    // stale before the write.
    const int64_t rows = count_signature_keys(*db);
    if (rows == 0) {
        db->query("INSERT INTO signature_keys (provider_version, public_key, signature_key) VALUES (?1, ?2, ?3)")
            .bind_int64(1, f.provider_version)
            .bind_blob(2, f.public_key)
            .bind_blob(3, f.signature_key)
            .run();
        tx.commit();
        return;
    }
    // The update matches on public_key, so changes() is 1 only when the single stored row has the
    // blob's public key. Any other case falls through to the refusal.
    if (rows == 1) {
        db->query("UPDATE signature_keys SET signature_key = ?1, provider_version = ?2 WHERE public_key = ?3")
            .bind_blob(1, f.signature_key)
            .bind_int64(2, f.provider_version)
            .bind_blob(3, f.public_key)
            .run();
        if (db->changes() == 1) {
            tx.commit();
            return;
        }
    }
    // This is reached with two or more rows, or with one row holding a different public key. The
    // transaction is not committed.
    throw Failure("signature key already in device store");
}

std::optional<mls::Secret> export_signature_blob(const std::string& directory) {
    const auto path = store_path(directory);
    if (!store_exists(path)) return std::nullopt;

    auto db = open_existing_store(path);
    int64_t rows = 0;
    int64_t provider_version = 0;
    mls::Bytes public_key;
    mls::Secret signature_key;
    {
        auto q = db->query("SELECT provider_version, public_key, signature_key FROM signature_keys");
        // Every row is stepped and type-checked, but only the first is kept. The count lets more
        // than one row be refused after the loop.
        while (q.step()) {
            check_column_type(q, 0, SQLITE_INTEGER, "provider_version");
            int64_t pv = q.column_int64(0);
            // The version must fit the two-byte field it is written into below.
            if (pv < 0 || pv > 65535) throw Failure("signature provider version");
            check_column_type(q, 1, SQLITE_BLOB, "public_key");
            check_column_type(q, 2, SQLITE_BLOB, "signature_key");
            if (rows == 0) {
                provider_version = pv;
                public_key = q.column_blob(1);
                signature_key = mls::Secret(q.column_blob(2));
            }
            ++rows;
        }
    }
    if (rows == 0) return std::nullopt;
    if (rows > 1) throw Failure("multiple signature keys in device store");
    // These are the same length limits parse_blob applies, so the exported blob meets them.
    if (public_key.empty() || public_key.size() > kSignatureFieldMax || signature_key.empty() ||
        signature_key.size() > kSignatureFieldMax)
        throw Failure("signature blob length");

    mls::Bytes out;
    out.reserve(20 + public_key.size() + signature_key.size());
    out.insert(out.end(), kSignatureBlobMagic, kSignatureBlobMagic + kMagicLen);
    put_be(out, kSignatureBlobVersion, 2);
    put_be(out, uint64_t(provider_version), 2);
    put_be(out, public_key.size(), 4);
    out.insert(out.end(), public_key.begin(), public_key.end());
    put_be(out, signature_key.size(), 4);
    out.insert(out.end(), signature_key.bytes().begin(), signature_key.bytes().end());
    return mls::Secret(std::move(out));
}

void wipe_signature_keys(const std::string& directory) {
    const auto path = store_path(directory);
    if (!store_exists(path)) return;

    auto db = open_existing_store(path);
    db->execute("PRAGMA secure_delete = ON");
    try {
        db->execute("PRAGMA journal_mode = MEMORY");
    } catch (const Failure&) {
        // The wipe still overwrites and deletes; only the journal stays a file.
    }
    // The key blobs are overwritten with zeros of the same length before the rows are deleted, so
    // the old bytes are replaced in place first.
    db->execute(
        "UPDATE signature_keys SET signature_key = zeroblob(length(signature_key));"
        "DELETE FROM signature_keys;");
}

}  // namespace engine
