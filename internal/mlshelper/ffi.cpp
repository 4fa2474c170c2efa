/*
 * Wraps one engine call per function: inputs go through inBuf, outputs land in Out slots that
 * takeBuf copies and hands back, non-zero statuses become ffiErr messages, and epochs pass
 * checkedEpoch before becoming int64_t. Each function checks the status before taking any output,
 * so a failed call returns no bytes.
 */
#include "internal/mlshelper/ffi.h"

#include <exception>

namespace mlshelper {

namespace {

// kMaxOutput (2^31 - 1) is the largest output length takeBuf copies; kMaxEpoch is the int64_t
// maximum, so the cast in checkedEpoch never wraps.
constexpr unsigned long long kMaxOutput = 0x7FFFFFFF;
constexpr unsigned long long kMaxEpoch = 0x7FFFFFFFFFFFFFFFULL;
// Every join goes to the engine with this identity, whatever the device was created with.
constexpr const char* kJoinIdentity = "vyn";

// What an empty input points at. The engine never reads it: the length is 0.
const unsigned char kScratch[1] = {0};

// An output slot pair, empty until the engine fills it.
struct Out {
    // Null and 0 by default, so a slot the engine leaves untouched gives takeBuf an empty result.
    unsigned char* Ptr = nullptr;
    unsigned long long Len = 0;
};

void check(const char* word, MlsStatus status) {
    if (status != 0) throw ffiErr(word, status);
}

}  // namespace

InBuf inBuf(ByteView bytes) {
    // The engine is handed a non-null pointer even for an empty input.
    if (bytes.empty()) return {kScratch, 0};
    return {bytes.data(), static_cast<unsigned long long>(bytes.size())};
}

Bytes takeBuf(unsigned char* ptr, unsigned long long len, FreeFn release) {
    Bytes out;
    bool bad = false;
    // Length 0 copies nothing but still reaches the release below.
    if (len > 0) {
        // A null pointer with a length, or an oversized length, is not copied, yet still released
        // before the throw.
        if (ptr == nullptr || len > kMaxOutput) {
            bad = true;
        } else {
            // If the copy throws, for instance when out of memory, the buffer is released here and
            // the exception rethrown, skipping the release below, so it goes back exactly once.
            try {
                out.assign(ptr, ptr + len);
            } catch (...) {
                release(ptr, len);
                throw;
            }
        }
    }
    release(ptr, len);
    if (bad) throw std::runtime_error("vyn-mls: bad output buffer");
    return out;
}

std::runtime_error ffiErr(const std::string& word, MlsStatus status) {
    // Status 1 wins over the word: ffiErr("open", 1) gives "mls open: invalid argument", while
    // ffiErr("open", 2) gives the cannot-decrypt text.
    if (status == 1) return std::runtime_error("mls " + word + ": invalid argument");
    if (word == "open") {
        return std::runtime_error(
            "cannot decrypt: this device is not in the group, or its local state is behind the topic");
    }
    return std::runtime_error("mls " + word + " failed");
}

int64_t checkedEpoch(unsigned long long epoch, const char* message) {
    // 2^63 - 1 passes unchanged; 2^63 and above throw the caller's message.
    if (epoch > kMaxEpoch) throw std::runtime_error(message);
    return static_cast<int64_t>(epoch);
}

std::string ensureDevice(const std::string& dir, const std::string& identity) {
    Out key;
    check("ensure-device", vyn_mls_ensure_device(dir.c_str(), identity.c_str(), &key.Ptr, &key.Len));
    const Bytes hex = takeBuf(key.Ptr, key.Len);
    // The hex bytes the engine wrote are turned into text byte for byte.
    return std::string(hex.begin(), hex.end());
}

Bytes keyPackage(const std::string& dir) {
    Out kp;
    check("key-package", vyn_mls_key_package(dir.c_str(), &kp.Ptr, &kp.Len));
    return takeBuf(kp.Ptr, kp.Len);
}

void createGroup(const std::string& dir, const std::string& topic) {
    check("create", vyn_mls_create_group(dir.c_str(), topic.c_str()));
}

int64_t engineEpoch(const std::string& dir, const std::string& topic) {
    unsigned long long epoch = 0;
    check("epoch", vyn_mls_epoch(dir.c_str(), topic.c_str(), &epoch));
    return checkedEpoch(epoch, "vyn-mls epoch");
}

std::pair<Bytes, Bytes> addMember(const std::string& dir, const std::string& topic, ByteView keyPackage) {
    const InBuf in = inBuf(keyPackage);
    Out commit, welcome;
    check("add", vyn_mls_add_member(dir.c_str(), topic.c_str(), in.Ptr, in.Len, &commit.Ptr, &commit.Len, &welcome.Ptr,
                                    &welcome.Len));
    // Both buffers go back to the engine whatever happens to the other one;
    // the commit's failure is the one reported.
    std::exception_ptr commitErr, welcomeErr;
    // Each takeBuf runs in its own try, so a failure on the commit does not keep the Welcome
    // buffer from being released.
    Bytes c, w;
    try {
        c = takeBuf(commit.Ptr, commit.Len);
    } catch (...) {
        commitErr = std::current_exception();
    }
    try {
        w = takeBuf(welcome.Ptr, welcome.Len);
    } catch (...) {
        welcomeErr = std::current_exception();
    }
    // When both fail, the commit's error is the one thrown and the Welcome's is dropped.
    if (commitErr) std::rethrow_exception(commitErr);
    if (welcomeErr) std::rethrow_exception(welcomeErr);
    return {std::move(c), std::move(w)};
}

Bytes ratchetTree(const std::string& dir, const std::string& topic) {
    Out tree;
    check("ratchet-tree", vyn_mls_ratchet_tree(dir.c_str(), topic.c_str(), &tree.Ptr, &tree.Len));
    return takeBuf(tree.Ptr, tree.Len);
}

Bytes removeMember(const std::string& dir, const std::string& topic, ByteView memberKey) {
    const InBuf in = inBuf(memberKey);
    Out commit;
    check("remove", vyn_mls_remove_member(dir.c_str(), topic.c_str(), in.Ptr, in.Len, &commit.Ptr, &commit.Len));
    return takeBuf(commit.Ptr, commit.Len);
}

Bytes sealMessage(const std::string& dir, const std::string& topic, ByteView body) {
    const InBuf in = inBuf(body);
    Out msg;
    check("seal", vyn_mls_seal(dir.c_str(), topic.c_str(), in.Ptr, in.Len, &msg.Ptr, &msg.Len));
    return takeBuf(msg.Ptr, msg.Len);
}

Bytes openMessage(const std::string& dir, const std::string& topic, ByteView message) {
    const InBuf in = inBuf(message);
    Out plain;
    check("open", vyn_mls_open_message(dir.c_str(), topic.c_str(), in.Ptr, in.Len, &plain.Ptr, &plain.Len));
    return takeBuf(plain.Ptr, plain.Len);
}

int64_t applyCommit(const std::string& dir, const std::string& topic, ByteView commit) {
    const InBuf in = inBuf(commit);
    unsigned long long epoch = 0;
    check("apply", vyn_mls_apply_commit(dir.c_str(), topic.c_str(), in.Ptr, in.Len, &epoch));
    return checkedEpoch(epoch, "vyn-mls apply");
}

std::string joinWelcome(const std::string& dir, ByteView welcome, const std::string& word) {
    const InBuf in = inBuf(welcome);
    Out group;
    // The status is tested with the caller's word, so the same engine call reports "mls join
    // failed" for Join and "mls join-welcome failed" for JoinWelcome.
    const MlsStatus status = vyn_mls_join_welcome(dir.c_str(), kJoinIdentity, in.Ptr, in.Len, &group.Ptr, &group.Len);
    if (status != 0) throw ffiErr(word, status);
    const Bytes id = takeBuf(group.Ptr, group.Len);
    return std::string(id.begin(), id.end());
}

}  // namespace mlshelper
