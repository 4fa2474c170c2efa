// Thin C++ wrappers over the engine's C interface for the tests: each call
// returns the status and copies (and frees) what the engine handed out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/include/vyn_mls.h"

namespace ffitest {

using Bytes = std::vector<unsigned char>;

// Byte-for-byte copies in both directions, with no encoding checks.
inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A non-null pointer for an input of length 0, as a careful caller passes it.
inline const unsigned char* data_or_scratch(const Bytes& b) {
    // An empty vector's data() may be null; passing this one-byte buffer instead means an empty
    // input is judged by its length of 0, not refused as a null pointer.
    static const unsigned char scratch[1] = {0};
    return b.empty() ? scratch : b.data();
}

// p must be a buffer the engine handed out with length n; it is copied and then released with
// vyn_mls_free, so it must not be used afterwards.
inline Bytes take(unsigned char* p, unsigned long long n) {
    Bytes out(p, p + n);
    vyn_mls_free(p, n);
    return out;
}

// Reads two hex digits at a time, so "a1b2" gives {0xa1, 0xb2}; a trailing odd digit is dropped,
// and std::stoi throws if a pair does not start with a hex digit.
inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// st starts at -1 so that it matches none of the statuses 0, 1 or 2 until the engine sets it;
// bytes is filled only on 0.
struct Out {
    MlsStatus st = -1;
    Bytes bytes;
};

// The engine writes the epoch straight into this field.
struct EpochOut {
    MlsStatus st = -1;
    unsigned long long epoch = 0;
};

// Shared by add, add_ex and remove_ex; any field an operation does not return stays empty.
struct AddOut {
    MlsStatus st = -1;
    Bytes commit, welcome, group_info, tree;
};

inline Out ensure_device(const std::string& dir, const std::string& identity) {
    Out o;
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    o.st = vyn_mls_ensure_device(dir.c_str(), identity.c_str(), &p, &n);
    // The outputs are read only on status 0.
    if (o.st == 0) o.bytes = take(p, n);
    return o;
}

inline Out key_package(const std::string& dir) {
    Out o;
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    o.st = vyn_mls_key_package(dir.c_str(), &p, &n);
    if (o.st == 0) o.bytes = take(p, n);
    return o;
}

inline MlsStatus create_group(const std::string& dir, const std::string& group) {
    return vyn_mls_create_group(dir.c_str(), group.c_str());
}

inline EpochOut epoch(const std::string& dir, const std::string& group) {
    EpochOut o;
    o.st = vyn_mls_epoch(dir.c_str(), group.c_str(), &o.epoch);
    return o;
}

// An empty kp still goes in through data_or_scratch, so the engine sees length 0 and refuses it
// with 1.
inline AddOut add(const std::string& dir, const std::string& group, const Bytes& kp) {
    AddOut o;
    unsigned char *c = nullptr, *w = nullptr;
    unsigned long long cn = 0, wn = 0;
    o.st = vyn_mls_add_member(dir.c_str(), group.c_str(), data_or_scratch(kp), kp.size(), &c, &cn, &w, &wn);
    if (o.st == 0) {
        o.commit = take(c, cn);
        o.welcome = take(w, wn);
    }
    return o;
}

// Like add, but it also returns the group info and the ratchet tree, each taken and freed
// separately.
inline AddOut add_ex(const std::string& dir, const std::string& group, const Bytes& kp) {
    AddOut o;
    unsigned char *c = nullptr, *w = nullptr, *g = nullptr, *t = nullptr;
    unsigned long long cn = 0, wn = 0, gn = 0, tn = 0;
    o.st = vyn_mls_add_member_ex(dir.c_str(), group.c_str(), data_or_scratch(kp), kp.size(), &c, &cn, &w, &wn, &g,
                                 &gn, &t, &tn);
    if (o.st == 0) {
        o.commit = take(c, cn);
        o.welcome = take(w, wn);
        o.group_info = take(g, gn);
        o.tree = take(t, tn);
    }
    return o;
}

// The member to remove is named by its raw signature key bytes.
inline Out remove(const std::string& dir, const std::string& group, const Bytes& key) {
    Out o;
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    o.st = vyn_mls_remove_member(dir.c_str(), group.c_str(), data_or_scratch(key), key.size(), &p, &n);
    if (o.st == 0) o.bytes = take(p, n);
    return o;
}

// A removal brings no one in, so welcome stays empty.
inline AddOut remove_ex(const std::string& dir, const std::string& group, const Bytes& key) {
    AddOut o;
    unsigned char *c = nullptr, *g = nullptr, *t = nullptr;
    unsigned long long cn = 0, gn = 0, tn = 0;
    o.st = vyn_mls_remove_member_ex(dir.c_str(), group.c_str(), data_or_scratch(key), key.size(), &c, &cn, &g, &gn,
                                    &t, &tn);
    if (o.st == 0) {
        o.commit = take(c, cn);
        o.group_info = take(g, gn);
        o.tree = take(t, tn);
    }
    return o;
}

// On success, epoch is the group's epoch after the merge.
inline EpochOut apply(const std::string& dir, const std::string& group, const Bytes& commit) {
    EpochOut o;
    o.st = vyn_mls_apply_commit(dir.c_str(), group.c_str(), data_or_scratch(commit), commit.size(), &o.epoch);
    return o;
}

inline Out seal(const std::string& dir, const std::string& group, const Bytes& plaintext) {
    Out o;
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    o.st = vyn_mls_seal(dir.c_str(), group.c_str(), data_or_scratch(plaintext), plaintext.size(), &p, &n);
    if (o.st == 0) o.bytes = take(p, n);
    return o;
}
// Seals the text's bytes as they are.
inline Out seal(const std::string& dir, const std::string& group, const std::string& text) {
    return seal(dir, group, bytes_of(text));
}

inline Out open(const std::string& dir, const std::string& group, const Bytes& message) {
    Out o;
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    o.st = vyn_mls_open_message(dir.c_str(), group.c_str(), data_or_scratch(message), message.size(), &p, &n);
    if (o.st == 0) {
        // A successful open must hand out a buffer, even though take would also copy zero bytes
        // from a null pointer.
        EXPECT_NE(p, nullptr);
        o.bytes = take(p, n);
    }
    return o;
}

inline Out tree(const std::string& dir, const std::string& group) {
    Out o;
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    o.st = vyn_mls_ratchet_tree(dir.c_str(), group.c_str(), &p, &n);
    if (o.st == 0) o.bytes = take(p, n);
    return o;
}

// On success the bytes hold the id of the group joined.
inline Out join(const std::string& dir, const std::string& identity, const Bytes& welcome) {
    Out o;
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    o.st = vyn_mls_join_welcome(dir.c_str(), identity.c_str(), data_or_scratch(welcome), welcome.size(), &p, &n);
    if (o.st == 0) o.bytes = take(p, n);
    return o;
}

inline Out export_key(const std::string& dir) {
    Out o;
    unsigned char* p = nullptr;
    unsigned long long n = 0;
    o.st = vyn_mls_export_signature_key(dir.c_str(), &p, &n);
    if (o.st == 0) o.bytes = take(p, n);
    return o;
}

// Returns only the status; the blob is not kept.
inline MlsStatus import_key(const std::string& dir, const Bytes& blob) {
    return vyn_mls_import_signature_key(dir.c_str(), data_or_scratch(blob), blob.size());
}

// A device in a directory of its own: its directory and raw signature key.
struct Device {
    std::string dir;
    // The 32-byte signature key, decoded from the hex that ensure_device returns.
    Bytes key;
};

// Failures here are non-fatal, so key may come back empty or short; group_of_two checks its size
// with ASSERT.
inline Device make_device(const std::filesystem::path& dir, const std::string& identity) {
    Out o = ensure_device(dir.string(), identity);
    EXPECT_EQ(o.st, 0) << dir;
    EXPECT_EQ(o.bytes.size(), 64u);
    return Device{dir.string(), from_hex(text_of(o.bytes))};
}

// A group of two at epoch 1: A (identity "alice") created it and added B
// ("bob"), who joined from the Welcome. The devices live in root/a and root/b;
// added is what brought B in (its commit and Welcome).
struct TwoMembers {
    Device a, b;
    AddOut added;
};
// Builds the group into g. A step that fails is a fatal failure: call it
// under ASSERT_NO_FATAL_FAILURE so that the test ends there.
inline void group_of_two(const std::filesystem::path& root, const std::string& group, TwoMembers& g) {
    // The order matters: B must exist before its key package can be made, and it can join only
    // from the Welcome that A's add produces.
    g.a = make_device(root / "a", "alice");
    g.b = make_device(root / "b", "bob");
    ASSERT_EQ(g.a.key.size(), 32u) << "no device in " << g.a.dir;
    ASSERT_EQ(g.b.key.size(), 32u) << "no device in " << g.b.dir;
    ASSERT_EQ(create_group(g.a.dir, group), 0);
    // If B's key package fails, add receives empty bytes, and the ASSERT that follows stops the
    // test.
    g.added = add(g.a.dir, group, key_package(g.b.dir).bytes);
    ASSERT_EQ(g.added.st, 0);
    // B joins with the identity it was created with.
    ASSERT_EQ(join(g.b.dir, "bob", g.added.welcome).st, 0);
}

// The first four bytes of an MLSMessage: version mls10 and the wire format.
inline Bytes mls_header(uint16_t wire_format) { return {0x00, 0x01, uint8_t(wire_format >> 8), uint8_t(wire_format)}; }
// False when b is shorter than prefix, so a truncated message never matches.
inline bool starts_with(const Bytes& b, const Bytes& prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}
// The wire formats that the second two bytes of mls_header carry.
inline constexpr uint16_t kPublicMessage = 1, kPrivateMessage = 2, kWelcome = 3, kGroupInfo = 4, kKeyPackage = 5;

}  // namespace ffitest
