// The engine calls of the bridge: inputs handed over without a copy, output
// buffers copied and given back at once, and the engine's statuses turned
// into this program's error words. Every function here runs exactly one
// engine call; choosing between the engine and the sidecar is the caller's.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/include/vyn_mls.h"
#include "internal/mlshelper/mlshelper.h"

namespace mlshelper {

// An input as the engine takes it. An empty input points at a one-byte
// scratch area (length 0), so the engine is never given a null pointer.
struct InBuf {
    const unsigned char* Ptr;
    unsigned long long Len;
};
InBuf inBuf(ByteView bytes);

// How an output buffer goes back to its owner; the engine's vyn_mls_free
// unless a test watches the hand-back.
using FreeFn = void (*)(unsigned char*, unsigned long long);

// Copies an engine output buffer and gives it back exactly once, whatever
// happens. Length 0 is an empty result; a null pointer with a length, or a
// length above 0x7FFFFFFF, throws "vyn-mls: bad output buffer".
Bytes takeBuf(unsigned char* ptr, unsigned long long len, FreeFn release = vyn_mls_free);

// The error of a non-zero status: "mls WORD: invalid argument" for 1;
// otherwise "mls WORD failed", or for the word "open" the cannot-decrypt text.
std::runtime_error ffiErr(const std::string& word, MlsStatus status);

// An engine epoch as this program keeps it: 2^63 and above throw
// std::runtime_error(message).
int64_t checkedEpoch(unsigned long long epoch, const char* message);

// One engine call each, with the word in brackets used in its errors.
std::string ensureDevice(const std::string& dir, const std::string& identity);  // "ensure-device": the public key hex
Bytes keyPackage(const std::string& dir);                                       // "key-package"
void createGroup(const std::string& dir, const std::string& topic);             // "create"
int64_t engineEpoch(const std::string& dir, const std::string& topic);          // "epoch"
// "add": the commit and the Welcome.
std::pair<Bytes, Bytes> addMember(const std::string& dir, const std::string& topic, ByteView keyPackage);
Bytes ratchetTree(const std::string& dir, const std::string& topic);                       // "ratchet-tree"
Bytes removeMember(const std::string& dir, const std::string& topic, ByteView memberKey);  // "remove"
Bytes sealMessage(const std::string& dir, const std::string& topic, ByteView body);        // "seal"
Bytes openMessage(const std::string& dir, const std::string& topic, ByteView message);     // "open"
int64_t applyCommit(const std::string& dir, const std::string& topic, ByteView commit);    // "apply"
// Joins from a Welcome with the identity "vyn"; word is "join" or
// "join-welcome". The group id exactly as the engine wrote it.
std::string joinWelcome(const std::string& dir, ByteView welcome, const std::string& word);

}  // namespace mlshelper
