// The engine's C interface: argument checks, one engine operation per call,
// output buffers handed over, and every failure (exceptions included) turned
// into a status. No text and no exception crosses this boundary.
#include "engine/include/vyn_mls.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/src/keystore/keystore.h"
#include "engine/src/lib/device.h"
#include "engine/src/lib/groups.h"
#include "engine/src/lib/key_packages.h"
#include "engine/src/lib/utf8.h"

namespace {

// Every entry point returns one of these: 0 for success, 1 for an argument refused before any
// work, 2 for a failed operation, and 3 only from the signature key export when reading threw or
// the copy could not be handed out.
constexpr MlsStatus kOk = 0;
constexpr MlsStatus kInvalid = 1;
constexpr MlsStatus kFailed = 2;
constexpr MlsStatus kExportFailed = 3;

// What an empty plaintext is handed out as: a pointer that is never read
// and never freed (vyn_mls_free ignores a length of 0).
unsigned char empty_output[1];

// Null is refused first, so the UTF-8 check and the later strlen calls never see a null pointer.
bool valid_string(const char* s) { return s != nullptr && engine::is_valid_utf8(s); }

// The length is counted in bytes, not characters: if the limit were 64, then 64 ASCII letters
// would pass but 22 three-byte characters (66 bytes) would not.
bool valid_identity(const char* s) {
    if (!valid_string(s)) return false;
    const size_t n = std::strlen(s);
    return n >= 1 && n <= engine::kMaxIdentityBytes;
}

// A byte input must be non-null and non-empty, so a zero-length key package, commit, plaintext,
// member key, welcome or blob gets 1 before any device is opened.
bool valid_input(const unsigned char* p, unsigned long long n) { return p != nullptr && n != 0; }

// The group id is passed as its UTF-8 bytes, without the terminating zero.
engine::ByteSpan text_bytes(const char* s) {
    return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

engine::ByteSpan input(const unsigned char* p, unsigned long long n) { return {p, static_cast<size_t>(n)}; }

// Frees only what hand_out allocated: null, zero-length and the shared empty output are ignored,
// and the contents are wiped before the memory is returned.
void release(unsigned char* p, size_t n) {
    if (p == nullptr || n == 0 || p == empty_output) return;
    mls::wipe(p, n);  // outputs may be plaintexts or key material
    std::free(p);
}

// An output slot of the interface: the pointer and the length out-parameters.
struct Slot {
    unsigned char** ptr;
    unsigned long long* len;
};

// Pairs an operation's buffer with the slot that should receive a copy of it.
struct Output {
    mls::Bytes* bytes;
    Slot slot;
};

// Copies each output into an allocation of exactly its size and writes the
// slots, all of them or none. An empty output fails (2) unless allowed; the
// operation's own buffers are wiped either way.
MlsStatus hand_out(std::initializer_list<Output> outputs, bool allow_empty = false) noexcept {
    // The extended add hands out four buffers, the largest count here; a longer list fails without
    // allocating.
    constexpr size_t kMaxOutputs = 4;
    std::array<std::pair<unsigned char*, size_t>, kMaxOutputs> made{};
    size_t count = 0;
    bool ok = outputs.size() <= kMaxOutputs;
    for (const Output& o : outputs) {
        if (!ok) break;
        const size_t n = o.bytes->size();
        // An empty output is recorded as the shared empty buffer, so the cleanup below can treat
        // it like any other entry; when empty is not allowed, ok turns false and the next pass
        // stops the loop.
        if (n == 0) {
            ok = allow_empty;
            made[count++] = {empty_output, 0};
            continue;
        }
        auto* p = static_cast<unsigned char*>(std::malloc(n));
        // When allocation fails, whatever was already copied is released below and no slot is
        // written.
        if (p == nullptr) {
            ok = false;
            break;
        }
        std::memcpy(p, o.bytes->data(), n);
        made[count++] = {p, n};
    }
    // The operation's buffers are wiped on success and failure alike, so the only copies left are
    // the ones handed to the caller.
    for (const Output& o : outputs) mls::wipe(*o.bytes);
    // Example: a 300-byte commit and a 0-byte welcome. The commit is copied, the welcome clears
    // ok, the commit copy is wiped and freed, both slots stay untouched and 2 is returned.
    if (!ok) {
        for (size_t i = 0; i < count; ++i) release(made[i].first, made[i].second);
        return kFailed;
    }
    // Slots are written only here, after every copy has succeeded, in the order of the list.
    size_t i = 0;
    for (const Output& o : outputs) {
        *o.slot.ptr = made[i].first;
        *o.slot.len = made[i].second;
        ++i;
    }
    return kOk;
}

// Turns every exception from the body, allocation failures included, into 2; the argument checks
// run before this, so they still answer 1.
template <typename F>
MlsStatus guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return kFailed;
    }
}

// Runs op on the opened device and releases the device before the result is
// looked at, on every path.
template <typename F>
auto on_device(engine::Device&& opened, F&& op) -> decltype(op(opened)) {
    // The local owns the device for the whole call, so the guard below acts on it whether op
    // returns or throws.
    engine::Device device(std::move(opened));
    // Its destructor runs after op's result has been built and also while an exception unwinds, so
    // the device is released on both paths.
    struct Release {
        engine::Device& d;
        ~Release() { engine::release_device(std::move(d)); }
    } release_at_end{device};
    return op(device);
}

template <typename F>
auto on_existing_device(const char* dir, F&& op) {
    // Opens with open_device's default key reading, in contrast to the variant below.
    return on_device(engine::open_device(dir), std::forward<F>(op));
}

// For the operations that refuse most of what a catch-up hands them before
// they need the signature key.
template <typename F>
auto on_existing_device_key_when_needed(const char* dir, F&& op) {
    // Only apply_commit and open_message use this variant.
    return on_device(engine::open_device(dir, engine::KeyRead::WhenNeeded), std::forward<F>(op));
}

}  // namespace

extern "C" {

// Hands out the signature public key as lower-case hex text, two digits per key byte and no
// terminating zero, so a 32-byte key comes back with length 64.
MlsStatus vyn_mls_ensure_device(const char* dir, const char* identity, unsigned char** out_key,
                                unsigned long long* out_key_len) {
    if (!valid_string(dir) || !valid_identity(identity) || !out_key || !out_key_len) return kInvalid;
    return guarded([&] {
        // The hex is computed inside on_device, so the device has already been released when the
        // copy below is made.
        std::string hex = on_device(engine::ensure_device(dir, identity),
                                    [](engine::Device& d) { return engine::encode_hex(d.signer.public_key); });
        mls::Bytes bytes(hex.begin(), hex.end());
        return hand_out({{&bytes, {out_key, out_key_len}}});
    });
}

MlsStatus vyn_mls_key_package(const char* dir, unsigned char** out_key_package,
                              unsigned long long* out_key_package_len) {
    if (!valid_string(dir) || !out_key_package || !out_key_package_len) return kInvalid;
    return guarded([&] {
        mls::Bytes kp = on_existing_device(dir, [](engine::Device& d) { return engine::make_key_package(d); });
        return hand_out({{&kp, {out_key_package, out_key_package_len}}});
    });
}

MlsStatus vyn_mls_create_group(const char* dir, const char* group_id) {
    // An empty group id is refused here; the other group calls pass an empty one on to the engine.
    if (!valid_string(dir) || !valid_string(group_id) || group_id[0] == '\0') return kInvalid;
    return guarded([&] {
        on_existing_device(dir, [&](engine::Device& d) {
            engine::load_or_create_group(d, text_bytes(group_id));
            // The group itself is not handed out; only success or failure is reported.
            return 0;
        });
        return kOk;
    });
}

MlsStatus vyn_mls_epoch(const char* dir, const char* group_id, unsigned long long* out_epoch) {
    if (!valid_string(dir) || !valid_string(group_id) || !out_epoch) return kInvalid;
    return guarded([&] {
        const uint64_t epoch =
            on_existing_device(dir, [&](engine::Device& d) { return engine::group_epoch(d, text_bytes(group_id)); });
        *out_epoch = epoch;
        return kOk;
    });
}

MlsStatus vyn_mls_add_member(const char* dir, const char* group_id, const unsigned char* key_package,
                             unsigned long long key_package_len, unsigned char** out_commit,
                             unsigned long long* out_commit_len, unsigned char** out_welcome,
                             unsigned long long* out_welcome_len) {
    if (!valid_string(dir) || !valid_string(group_id) || !valid_input(key_package, key_package_len) ||
        !out_commit || !out_commit_len || !out_welcome || !out_welcome_len)
        return kInvalid;
    return guarded([&] {
        engine::AddResult r = on_existing_device(dir, [&](engine::Device& d) {
            return engine::add_member(d, text_bytes(group_id), input(key_package, key_package_len));
        });
        // Both outputs must be non-empty: an empty welcome fails the whole call with 2 and leaves
        // the commit slot unwritten as well.
        return hand_out({{&r.commit, {out_commit, out_commit_len}}, {&r.welcome, {out_welcome, out_welcome_len}}});
    });
}

MlsStatus vyn_mls_remove_member(const char* dir, const char* group_id, const unsigned char* member_key,
                                unsigned long long member_key_len, unsigned char** out_commit,
                                unsigned long long* out_commit_len) {
    if (!valid_string(dir) || !valid_string(group_id) || !valid_input(member_key, member_key_len) ||
        !out_commit || !out_commit_len)
        return kInvalid;
    return guarded([&] {
        engine::RemoveResult r = on_existing_device(dir, [&](engine::Device& d) {
            return engine::remove_member(d, text_bytes(group_id), input(member_key, member_key_len));
        });
        return hand_out({{&r.commit, {out_commit, out_commit_len}}});
    });
}

MlsStatus vyn_mls_apply_commit(const char* dir, const char* group_id, const unsigned char* commit,
                               unsigned long long commit_len, unsigned long long* out_epoch) {
    if (!valid_string(dir) || !valid_string(group_id) || !valid_input(commit, commit_len) || !out_epoch)
        return kInvalid;
    return guarded([&] {
        const uint64_t epoch = on_existing_device_key_when_needed(dir, [&](engine::Device& d) {
            return engine::apply_commit(d, text_bytes(group_id), input(commit, commit_len));
        });
        *out_epoch = epoch;
        return kOk;
    });
}

MlsStatus vyn_mls_seal(const char* dir, const char* group_id, const unsigned char* plaintext,
                       unsigned long long plaintext_len, unsigned char** out_message,
                       unsigned long long* out_message_len) {
    if (!valid_string(dir) || !valid_string(group_id) || !valid_input(plaintext, plaintext_len) || !out_message ||
        !out_message_len)
        return kInvalid;
    return guarded([&] {
        mls::Bytes sealed = on_existing_device(dir, [&](engine::Device& d) {
            return engine::seal_message(d, text_bytes(group_id), input(plaintext, plaintext_len));
        });
        return hand_out({{&sealed, {out_message, out_message_len}}});
    });
}

MlsStatus vyn_mls_open_message(const char* dir, const char* group_id, const unsigned char* message,
                               unsigned long long message_len, unsigned char** out_plaintext,
                               unsigned long long* out_plaintext_len) {
    // Unlike the other byte inputs, the message is checked only for null, so a zero-length message
    // goes on to the engine.
    if (!valid_string(dir) || !valid_string(group_id) || message == nullptr || !out_plaintext ||
        !out_plaintext_len)
        return kInvalid;
    return guarded([&] {
        mls::Bytes plaintext = on_existing_device_key_when_needed(dir, [&](engine::Device& d) {
            return engine::open_message(d, text_bytes(group_id), input(message, message_len));
        });
        // A message may decrypt to zero bytes; that result is handed out as the shared empty
        // buffer with length 0, which vyn_mls_free ignores.
        return hand_out({{&plaintext, {out_plaintext, out_plaintext_len}}}, /*allow_empty=*/true);
    });
}

MlsStatus vyn_mls_ratchet_tree(const char* dir, const char* group_id, unsigned char** out_tree,
                               unsigned long long* out_tree_len) {
    if (!valid_string(dir) || !valid_string(group_id) || !out_tree || !out_tree_len) return kInvalid;
    return guarded([&] {
        mls::Bytes tree = on_existing_device(
            dir, [&](engine::Device& d) { return engine::export_tree(d, text_bytes(group_id)); });
        return hand_out({{&tree, {out_tree, out_tree_len}}});
    });
}

MlsStatus vyn_mls_join_welcome(const char* dir, const char* identity, const unsigned char* welcome,
                               unsigned long long welcome_len, unsigned char** out_group_id,
                               unsigned long long* out_group_id_len) {
    if (!valid_string(dir) || !valid_identity(identity) || !valid_input(welcome, welcome_len) || !out_group_id ||
        !out_group_id_len)
        return kInvalid;
    return guarded([&] {
        // Uses ensure_device with the given identity rather than open_device, and defers the key
        // read, as the catch-up operations do.
        engine::Device opened = engine::ensure_device(dir, identity, engine::KeyRead::WhenNeeded);
        std::string group = on_device(std::move(opened), [&](engine::Device& d) {
            return engine::join_from_welcome(d, input(welcome, welcome_len), {});
        });
        // The joined group's id comes back as its bytes, without a terminating zero.
        mls::Bytes bytes(group.begin(), group.end());
        return hand_out({{&bytes, {out_group_id, out_group_id_len}}});
    });
}

// Expects the length that hand_out wrote; a null pointer or a zero length does nothing.
void vyn_mls_free(unsigned char* buffer, unsigned long long len) { release(buffer, static_cast<size_t>(len)); }

// The same operation as vyn_mls_add_member. It also hands out the group info and the ratchet tree
// from before the commit, four outputs, the most hand_out accepts.
MlsStatus vyn_mls_add_member_ex(const char* dir, const char* group_id, const unsigned char* key_package,
                                unsigned long long key_package_len, unsigned char** out_commit,
                                unsigned long long* out_commit_len, unsigned char** out_welcome,
                                unsigned long long* out_welcome_len, unsigned char** out_group_info,
                                unsigned long long* out_group_info_len, unsigned char** out_tree,
                                unsigned long long* out_tree_len) {
    if (!valid_string(dir) || !valid_string(group_id) || !valid_input(key_package, key_package_len) ||
        !out_commit || !out_commit_len || !out_welcome || !out_welcome_len || !out_group_info ||
        !out_group_info_len || !out_tree || !out_tree_len)
        return kInvalid;
    return guarded([&] {
        engine::AddResult r = on_existing_device(dir, [&](engine::Device& d) {
            return engine::add_member(d, text_bytes(group_id), input(key_package, key_package_len));
        });
        // All four outputs must be non-empty; otherwise no slot is written and 2 is returned.
        return hand_out({{&r.commit, {out_commit, out_commit_len}},
                         {&r.welcome, {out_welcome, out_welcome_len}},
                         {&r.group_info_before, {out_group_info, out_group_info_len}},
                         {&r.ratchet_tree_before, {out_tree, out_tree_len}}});
    });
}

// The same as vyn_mls_remove_member, plus the group info and the ratchet tree from before the
// commit.
MlsStatus vyn_mls_remove_member_ex(const char* dir, const char* group_id, const unsigned char* member_key,
                                   unsigned long long member_key_len, unsigned char** out_commit,
                                   unsigned long long* out_commit_len, unsigned char** out_group_info,
                                   unsigned long long* out_group_info_len, unsigned char** out_tree,
                                   unsigned long long* out_tree_len) {
    if (!valid_string(dir) || !valid_string(group_id) || !valid_input(member_key, member_key_len) ||
        !out_commit || !out_commit_len || !out_group_info || !out_group_info_len || !out_tree || !out_tree_len)
        return kInvalid;
    return guarded([&] {
        engine::RemoveResult r = on_existing_device(dir, [&](engine::Device& d) {
            return engine::remove_member(d, text_bytes(group_id), input(member_key, member_key_len));
        });
        return hand_out({{&r.commit, {out_commit, out_commit_len}},
                         {&r.group_info_before, {out_group_info, out_group_info_len}},
                         {&r.ratchet_tree_before, {out_tree, out_tree_len}}});
    });
}

MlsStatus vyn_mls_import_signature_key(const char* dir, const unsigned char* blob, unsigned long long blob_len) {
    if (!valid_string(dir) || !valid_input(blob, blob_len)) return kInvalid;
    return guarded([&] {
        engine::import_signature_blob(dir, input(blob, blob_len));
        return kOk;
    });
}

MlsStatus vyn_mls_export_signature_key(const char* dir, unsigned char** out_blob, unsigned long long* out_blob_len) {
    if (!valid_string(dir) || !out_blob || !out_blob_len) return kInvalid;
    // Not wrapped in guarded, so the failures can be told apart: 2 when no blob or an empty one
    // was found, and 3 when reading threw or the copy could not be handed out.
    try {
        std::optional<mls::Secret> blob = engine::export_signature_blob(dir);
        if (!blob || blob->empty()) return kFailed;  // nothing to export
        // hand_out wipes this buffer after copying it out, whatever the outcome.
        mls::Bytes bytes = blob->bytes();
        const MlsStatus st = hand_out({{&bytes, {out_blob, out_blob_len}}});
        return st == kOk ? kOk : kExportFailed;
    } catch (...) {
        return kExportFailed;
    }
}

MlsStatus vyn_mls_wipe_signature_keys(const char* dir) {
    if (!valid_string(dir)) return kInvalid;
    return guarded([&] {
        engine::wipe_signature_keys(dir);
        return kOk;
    });
}

}  // extern "C"
