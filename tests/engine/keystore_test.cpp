/*
 * Tests the device store's signature-key table through the engine's import, export, wipe and open
 * calls. Import takes a length-prefixed blob, export rebuilds that blob from the single stored
 * row, and opening the device reads the row as its signing key. make_blob writes each header field
 * separately so any one of them can be set wrong, while insert_row and raw SQLite handles put rows
 * in directly, without going through import. The KeyStore fixture creates two real devices, alice
 * and bob, and keeps each one's stored row for building later blobs and rows. Each case works in
 * its own subdirectory of one temporary directory, so no two cases share a store.
 */
#include "engine/src/keystore/keystore.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "engine/src/lib/device.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/ffi_client.h"

namespace {

namespace fs = std::filesystem;
using engine::Failure;
using enginetest::raw;

mls::Bytes b(std::string_view s) { return mls::Bytes(s.begin(), s.end()); }

// Appends the low n bytes of v, most significant byte first, and drops any higher bits: v = 0x0100
// with n = 2 gives 01 00.
void put_be(mls::Bytes& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// A blob with the given fields; the lengths are those of the fields unless
// given.
mls::Bytes make_blob(uint16_t pv, const mls::Bytes& pk, const mls::Bytes& sk, int64_t len1 = -1, int64_t len2 = -1,
                     uint16_t version = 1, std::string_view magic = "VYNKSIG1") {
    // The layout is magic (8 bytes here), version (2), provider version (2), len1 (4), the public
    // key, len2 (4), then the key value. With one-byte keys this comes to 8+2+2+4+1+4+1 = 22
    // bytes.
    mls::Bytes out = b(magic);
    put_be(out, version, 2);
    put_be(out, pv, 2);
    // A negative len1 or len2 means the true field length. Any other value is written as given, so
    // the stated length can disagree with the bytes that follow it.
    put_be(out, len1 < 0 ? pk.size() : uint64_t(len1), 4);
    out.insert(out.end(), pk.begin(), pk.end());
    put_be(out, len2 < 0 ? sk.size() : uint64_t(len2), 4);
    out.insert(out.end(), sk.begin(), sk.end());
    return out;
}

struct Row {
    int64_t pv;
    mls::Bytes pk, sk;
};

// Every row, each column quoted by SQLite (so types show), sorted.
std::vector<std::string> rows_of(const fs::path& store) {
    // quote() prints integers, reals, text and blobs differently, so a value stored under the
    // wrong type shows in the text. ORDER BY makes comparisons independent of insertion order.
    std::vector<std::string> out;
    auto db = raw(store);
    auto q = db->query(
        "SELECT quote(provider_version) || ' ' || quote(public_key) || ' ' || quote(signature_key) FROM "
        "signature_keys ORDER BY 1");
    while (q.step()) out.push_back(q.column_text(0));
    return out;
}

// An empty result means f returned normally. Exceptions that are not Failure are not caught and
// reach the test.
std::string failure_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Failure& e) {
        return e.what();
    }
    return "";
}

void insert_row(const fs::path& store, const std::string& pv_sql, const mls::Bytes& pk, const mls::Bytes& sk,
                const char* pk_cast = "?2") {
    auto db = raw(store);
    // pv_sql is pasted into the SQL as text, so a case can store a real, a negative or an
    // out-of-range integer. pk_cast lets the public key go in as something other than a blob.
    db->query(std::string("INSERT INTO signature_keys (provider_version, public_key, signature_key) VALUES (") +
              pv_sql + ", " + pk_cast + ", ?3)")
        .bind_blob(2, pk)
        .bind_blob(3, sk)
        .run();
}

class KeyStore : public ::testing::Test {
public:
    void SetUp() override {
        // Both devices are created for real, and each one's first signature_keys row is kept.
        // Later cases use these rows to build blobs and rows that the engine itself produced.
        for (auto* who : {&a, &bob}) {
            std::string d = (fs::path(tmp.path()) / (who == &a ? "alice" : "bob")).string();
            engine::ensure_device(d, who == &a ? "alice" : "bob");
            auto db = raw(fs::path(d) / "mls.sqlite");
            auto q = db->query("SELECT provider_version, public_key, signature_key FROM signature_keys");
            // A fatal failure here only ends SetUp, so the row it would have filled stays empty
            // for the test.
            ASSERT_TRUE(q.step());
            *who = {q.column_int64(0), q.column_blob(1), q.column_blob(2)};
        }
    }
    std::string dir(const std::string& name) const { return (fs::path(tmp.path()) / name).string(); }
    fs::path store_in(const std::string& name) const { return fs::path(dir(name)) / "mls.sqlite"; }
    // A migrated store with no key.
    fs::path empty_store(const std::string& name) const {
        engine::open_store(store_in(name));
        return store_in(name);
    }

    testsupport::TempDir tmp;
    Row a, bob;
};

TEST_F(KeyStore, BlobFormat) {
    const mls::Bytes pk = b("p"), sk = b("s");
    const mls::Bytes big(65536, 'x');
    // The 22-byte blob that the extra and short_by_one cases are cut from.
    mls::Bytes valid = make_blob(1, pk, sk);
    mls::Bytes extra = valid;
    extra.push_back(0);
    // The last byte of the key value is dropped, so len2 still says 1 but no byte follows it.
    mls::Bytes short_by_one(valid.begin(), valid.end() - 1);
    struct Case {
        const char* name;
        mls::Bytes blob;
        std::string error;  // empty: imports
    };
    const std::vector<Case> cases = {
        {"shortest valid blob (22 bytes)", valid, ""},
        {"fields of 65536 bytes", make_blob(1, big, big), ""},
        {"provider version 2", make_blob(2, pk, sk), ""},
        {"19 bytes", mls::Bytes(valid.begin(), valid.begin() + 19), "not a signature blob"},
        {"empty", {}, "not a signature blob"},
        {"other magic", make_blob(1, pk, sk, -1, -1, 1, "VYNKSIG2"), "not a signature blob"},
        {"version 01 00", make_blob(1, pk, sk, -1, -1, 0x0100), "signature blob format"},
        {"version 00 02", make_blob(1, pk, sk, -1, -1, 2), "signature blob format"},
        {"len1 0", make_blob(1, {}, sk), "signature blob length"},
        {"len1 65537", make_blob(1, mls::Bytes(65537, 'x'), sk), "signature blob length"},
        {"len1 past the end", make_blob(1, pk, sk, 1000), "signature blob length"},
        {"len1 huge", make_blob(1, pk, sk, 0xffffffff), "signature blob length"},
        {"len2 0", make_blob(1, pk, {}), "signature blob length"},
        {"len2 65537", make_blob(1, pk, mls::Bytes(65537, 'x')), "signature blob length"},
        {"one byte too many", extra, "signature blob length"},
        {"one byte short", short_by_one, "signature blob length"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new directory, so each import meets a fresh migrated store with no
        // key.
        const std::string name = "fmt" + std::to_string(n++);
        const fs::path store = empty_store(name);
        EXPECT_EQ(failure_text([&] { engine::import_signature_blob(dir(name), c.blob); }), c.error);
        // A refused import leaves the table empty, and an accepted one adds exactly one row.
        EXPECT_EQ(rows_of(store).size(), c.error.empty() ? 1u : 0u);
        if (c.error.empty()) {
            auto out = engine::export_signature_blob(dir(name));
            ASSERT_TRUE(out);
            // Export must give back the exact bytes, including provider version 2 and 65536-byte
            // fields.
            EXPECT_EQ(out->bytes(), c.blob) << "export gives the imported blob back";
        }
    }
}

TEST_F(KeyStore, StoreStates) {
    // The blob to import carries alice's public key with a new key value, so
    // a changed row shows.
    const mls::Bytes new_sk = b("{\"new\":true}");
    // The provider version is 1 here. When imported over alice's stored row, the row ends up with
    // version 1 and new_sk, which the checks near the end verify.
    const mls::Bytes blob = make_blob(1, a.pk, new_sk);
    const mls::Bytes alice_blob = make_blob(uint16_t(a.pv), a.pk, a.sk);
    const mls::Bytes bob_blob = make_blob(uint16_t(bob.pv), bob.pk, bob.sk);

    struct Case {
        const char* name;
        std::function<void(const KeyStore&, const std::string&)> setup;
        std::string import_error;                // empty: imports
        std::optional<mls::Bytes> export_blob;   // when export_error is empty: the blob, or nothing to export
        std::string export_error;
    };
    // Builds a setup that creates a migrated store holding row r. A non-empty pv replaces r's
    // provider version with that SQL literal.
    auto row = [](const Row& r, const std::string& pv = "") {
        return [r, pv](const KeyStore& t, const std::string& name) {
            fs::path s = t.empty_store(name);
            insert_row(s, pv.empty() ? std::to_string(r.pv) : pv, r.pk, r.sk);
        };
    };
    // Each case runs its setup twice, once in an exp directory for export and once in an imp
    // directory for import, so the two calls never see each other's effects.
    const std::vector<Case> cases = {
        {"no mls.sqlite", [](const KeyStore&, const std::string&) {}, "no device store", std::nullopt, ""},
        {"store not migrated",
         [](const KeyStore& t, const std::string& name) {
             fs::create_directories(t.dir(name));
             enginetest::write_file(t.store_in(name), "");
         },
         "no such table: signature_keys", std::nullopt, "no such table: signature_keys"},
        {"no key", [](const KeyStore& t, const std::string& name) { t.empty_store(name); }, "", std::nullopt, ""},
        {"the blob's key", row(a), "", alice_blob, ""},
        {"another key", row(bob), "signature key already in device store", bob_blob, ""},
        {"two keys, one the blob's",
         [&](const KeyStore& t, const std::string& name) {
             row(a)(t, name);
             insert_row(t.store_in(name), "1", bob.pk, bob.sk);
         },
         "signature key already in device store", std::nullopt, "multiple signature keys in device store"},
        {"provider version 70000", row(a, "70000"), "", std::nullopt, "signature provider version"},
        {"provider version -1", row(a, "-1"), "", std::nullopt, "signature provider version"},
        {"provider version 65535", row(a, "65535"), "", make_blob(65535, a.pk, a.sk), ""},
        {"provider version a real", row(a, "1.5"), "", std::nullopt,
         "Invalid column type Real at index: 0, name: provider_version"},
        {"public_key stored as text",
         [&](const KeyStore& t, const std::string& name) {
             insert_row(t.empty_store(name), "1", a.pk, a.sk, "CAST(?2 AS TEXT)");
         },
         "signature key already in device store", std::nullopt,
         "Invalid column type Text at index: 1, name: public_key"},
        {"empty signature_key",
         [&](const KeyStore& t, const std::string& name) { insert_row(t.empty_store(name), "1", a.pk, b("")); }, "",
         std::nullopt, "signature blob length"},
        {"signature_key of 65537 bytes",
         [&](const KeyStore& t, const std::string& name) {
             insert_row(t.empty_store(name), "1", a.pk, mls::Bytes(65537, 'x'));
         },
         "", std::nullopt, "signature blob length"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ename = "exp" + std::to_string(n), iname = "imp" + std::to_string(n);
        ++n;

        // Export runs first. An empty export_error with no export_blob means export must return
        // nothing rather than fail.
        c.setup(*this, ename);
        std::optional<mls::Secret> out;
        EXPECT_EQ(failure_text([&] { out = engine::export_signature_blob(dir(ename)); }), c.export_error);
        if (c.export_error.empty()) {
            EXPECT_EQ(out.has_value(), c.export_blob.has_value());
            if (out && c.export_blob) {
                EXPECT_EQ(out->bytes(), *c.export_blob);
            }
        }

        c.setup(*this, iname);
        const bool had_store = fs::exists(store_in(iname));
        // Rows are read beforehand only when the table exists. In the unmigrated case rows_of's
        // query would fail.
        const auto before = had_store && c.import_error.rfind("no such", 0) != 0 ? rows_of(store_in(iname))
                                                                                 : std::vector<std::string>{};
        EXPECT_EQ(failure_text([&] { engine::import_signature_blob(dir(iname), blob); }), c.import_error);
        // Import never creates mls.sqlite, including when it refuses with "no device store".
        EXPECT_EQ(fs::exists(store_in(iname)), had_store) << "no store is created";
        // With no store or no table, there are no rows to compare.
        if (!had_store || c.import_error.rfind("no such", 0) == 0) continue;
        if (c.import_error.empty()) {
            auto rows = rows_of(store_in(iname));
            ASSERT_EQ(rows.size(), 1u);
            auto db = raw(store_in(iname));
            auto q = db->query("SELECT provider_version, signature_key FROM signature_keys WHERE public_key = ?1");
            q.bind_blob(1, a.pk);
            ASSERT_TRUE(q.step());
            // The import replaced alice's row in place: provider version 1 and the blob's key
            // value, even where the setup had stored 70000, -1, 65535 or 1.5.
            EXPECT_EQ(q.column_int64(0), 1);
            EXPECT_EQ(q.column_blob(1), new_sk);
        } else {
            EXPECT_EQ(rows_of(store_in(iname)), before) << "a refused import changes nothing";
        }
    }
}

TEST_F(KeyStore, ExportImportRoundTrip) {
    auto blob = engine::export_signature_blob(dir("alice"));
    ASSERT_TRUE(blob);
    const fs::path store = empty_store("copy");
    engine::import_signature_blob(dir("copy"), blob->bytes());
    // A second import of the identical blob succeeds and adds no row, so the copy's table still
    // equals alice's.
    engine::import_signature_blob(dir("copy"), blob->bytes());  // the same blob again
    EXPECT_EQ(rows_of(store), rows_of(store_in("alice")));
    auto again = engine::export_signature_blob(dir("copy"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes(), blob->bytes());

    // With alice's device.json next to it, the copy opens as alice's device.
    fs::copy_file(fs::path(dir("alice")) / "device.json", fs::path(dir("copy")) / "device.json");
    engine::Device original = engine::open_device(dir("alice"));
    engine::Device copy = engine::open_device(dir("copy"));
    EXPECT_EQ(copy.signer.public_key, original.signer.public_key);
    EXPECT_EQ(copy.signer.private_key, original.signer.private_key);
}

TEST_F(KeyStore, ProviderVersionTwoImportsButDoesNotOpen) {
    empty_store("v2");
    // The import accepts version 2, but opening the device then finds no usable key, as the next
    // lines show.
    engine::import_signature_blob(dir("v2"), make_blob(2, a.pk, a.sk));
    fs::copy_file(fs::path(dir("alice")) / "device.json", fs::path(dir("v2")) / "device.json");
    EXPECT_EQ(failure_text([&] { engine::open_device(dir("v2")); }), "signature key missing from device store");
}

TEST_F(KeyStore, OnlyAStoredEd25519KeyPairOpensTheDevice) {
    // An imported signature blob's key value is stored as given. Opening the
    // device takes it only as an Ed25519 pair: scheme 0x0807 as a JSON
    // integer, a 32-byte seed and a 32-byte public key. Anything else fails
    // the open, which writes nothing, and the export still gives the blob
    // back as imported.
    const std::string d = dir("alice");
    const fs::path store = store_in("alice");
    // The stored key value is JSON text with private_key and public_key as hex strings.
    const std::string value_text(a.sk.begin(), a.sk.end());
    const mls::Json value = mls::Json::parse(value_text);
    // Because the stored text equals the parser's own compact output, re-dumping an edited copy
    // changes only the edited field.
    ASSERT_EQ(value.dump(), value_text) << "the compact text with sorted keys";
    // Each hex string uses two characters per byte. substr(2) drops one byte (32 to 31), and
    // appending "00" adds one (32 to 33).
    const auto seed = value.at("private_key").get<std::string>(), pub = value.at("public_key").get<std::string>();

    struct Case {
        const char* name;
        const char* field;
        std::optional<mls::Json> set;  // nullopt: the field left out
        bool opens;
    };
    // 2055 is 0x0807, so the 2055.0 case differs only in being a float. 67591 reduced mod 65536 is
    // also 2055, so it would pass only if truncated to 16 bits.
    const std::vector<Case> cases = {
        {"as exported", "scheme", 0x0807, true},
        {"scheme 1e9", "scheme", 1e9, false},
        {"scheme 2055.0", "scheme", 2055.0, false},
        {"scheme -1", "scheme", -1, false},
        {"scheme 65536", "scheme", 65536, false},
        {"scheme 67591 (2055 + 65536)", "scheme", 67591, false},
        {"scheme 2056", "scheme", 2056, false},
        {"scheme \"x\"", "scheme", "x", false},
        {"no scheme", "scheme", std::nullopt, false},
        {"private key of 31 bytes", "private_key", seed.substr(2), false},
        {"private key of 33 bytes", "private_key", seed + "00", false},
        {"public key of 31 bytes", "public_key", pub.substr(2), false},
        {"public key of 33 bytes", "public_key", pub + "00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mls::Json v = value;
        if (c.set)
            v[c.field] = *c.set;
        else
            v.erase(c.field);
        const mls::Bytes imported = make_blob(uint16_t(a.pv), a.pk, b(v.dump()));
        // Wiping first makes the import land in an empty table, so the edited key is the only row.
        ASSERT_EQ(vyn_mls_wipe_signature_keys(d.c_str()), 0);
        ASSERT_EQ(ffitest::import_key(d, imported), 0);
        // Taken after the import, so the check below covers only what the failed open might write.
        const std::string before = enginetest::read_file(store);
        if (c.opens) {
            EXPECT_EQ(failure_text([&] { engine::open_device(d); }), "");
            EXPECT_EQ(ffitest::key_package(d).st, 0);
        } else {
            EXPECT_EQ(failure_text([&] { engine::open_device(d); }), "signature key missing from device store");
            // The key package call through the C interface has to open the device, so it refuses
            // with status 2.
            EXPECT_EQ(ffitest::key_package(d).st, 2);
            EXPECT_TRUE(enginetest::read_file(store) == before) << "the store changed";
        }
        const ffitest::Out again = ffitest::export_key(d);
        EXPECT_EQ(again.st, 0);
        // Export returns the stored fields as imported, whatever the open made of them.
        EXPECT_EQ(again.bytes, imported);
    }
}

TEST_F(KeyStore, WipeOverwritesAndDeletes) {
    const fs::path store = store_in("alice");
    // The private key is in the stored document as lower-case hex.
    std::string secret_hex;
    {
        // The block ends the Device's lifetime before the wipe and the file reads below.
        engine::Device d = engine::open_device(dir("alice"));
        secret_hex = engine::encode_hex(d.signer.private_key.bytes());
    }
    // 64 hex characters, one pair per byte of the 32-byte private key.
    ASSERT_EQ(secret_hex.size(), 64u);
    ASSERT_NE(enginetest::read_file(store).find(secret_hex), std::string::npos);

    engine::wipe_signature_keys(dir("alice"));
    EXPECT_TRUE(rows_of(store).empty());
    // The file's raw bytes are searched, not just the table, so the key must also be gone from
    // freed pages.
    EXPECT_EQ(enginetest::read_file(store).find(secret_hex), std::string::npos) << "key bytes left in the file";
    // Only device.json and mls.sqlite remain, so the wipe leaves no other file behind.
    EXPECT_EQ(enginetest::dir_names(dir("alice")), (std::set<std::string>{"device.json", "mls.sqlite"}));
    EXPECT_FALSE(engine::export_signature_blob(dir("alice")));
    EXPECT_EQ(failure_text([&] { engine::open_device(dir("alice")); }), "signature key missing from device store");
    // The tables stay: a key can be imported again.
    engine::import_signature_blob(dir("alice"), make_blob(uint16_t(a.pv), a.pk, a.sk));
    EXPECT_NO_THROW(engine::open_device(dir("alice")));
}

TEST_F(KeyStore, WipeStates) {
    // No store: success, and nothing is created.
    fs::create_directories(dir("none"));
    EXPECT_NO_THROW(engine::wipe_signature_keys(dir("none")));
    EXPECT_TRUE(enginetest::dir_names(dir("none")).empty());
    // A directory that does not exist is not created.
    EXPECT_NO_THROW(engine::wipe_signature_keys(dir("missing")));
    EXPECT_FALSE(fs::exists(dir("missing")));

    // Two keys: both go.
    const fs::path two = empty_store("two");
    insert_row(two, "1", a.pk, a.sk);
    insert_row(two, "1", bob.pk, bob.sk);
    EXPECT_NO_THROW(engine::wipe_signature_keys(dir("two")));
    EXPECT_TRUE(rows_of(two).empty());

    // A file that is no store: SQLite's error.
    fs::create_directories(dir("bad"));
    // An empty file opens as an SQLite database with no tables, so the wipe fails on the missing
    // table.
    enginetest::write_file(store_in("bad"), "");
    EXPECT_NE(failure_text([&] { engine::wipe_signature_keys(dir("bad")); }).find("no such table"), std::string::npos);
}

TEST_F(KeyStore, OpenExistingStoreCreatesNothing) {
    // Both calls fail with Failure, first with no directory and then with a directory but no file.
    // Neither creates mls.sqlite.
    EXPECT_THROW(engine::open_existing_store(store_in("nothing")), Failure);
    fs::create_directories(dir("nothing"));
    EXPECT_THROW(engine::open_existing_store(store_in("nothing")), Failure);
    EXPECT_FALSE(fs::exists(store_in("nothing")));

    auto db = engine::open_existing_store(store_in("alice"));
    EXPECT_EQ(engine::count_signature_keys(*db), 1);
    EXPECT_EQ(enginetest::scalar(*db, "PRAGMA busy_timeout"), 5000);
}

}  // namespace
