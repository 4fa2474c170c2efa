#include "internal/mlshelper/bridge.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "engine/src/lib/device_file.h"
#include "engine/src/lib/files.h"
#include "internal/mlshelper/ffi.h"
#include "internal/mlshelper/sidecar.h"

namespace mlshelper {

namespace {

constexpr size_t kMaxIdentity = 128;

std::string join(const std::string& dir, const char* name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The device directory of the environment, trimmed; throws when there is none.
std::string dir() {
    const char* v = std::getenv("VYN_MLS_DIR");
    std::string d = v ? trimSpace(v) : std::string();
    if (d.empty()) throw std::runtime_error("VYN_MLS_DIR is not set");
    return d;
}

bool snapshotFile(const std::string& directory) {
    struct stat st {};
    return ::stat(join(directory, "snapshot.bin").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True for the engine's device, false for a snapshot (the sidecar's); throws
// when the directory holds neither. The catch-up asks this for every log
// entry, so device.json is looked up once.
bool engineDevice(const std::string& directory) {
    if (exists(join(directory, "device.json"))) return true;
    if (snapshotFile(directory)) return false;
    throw std::runtime_error("no device in this directory");
}

// Whether the device file names this identity. Only a device created by
// another caller (with another identity) can make it false.
bool namesIdentity(const std::string& deviceFile, const std::string& identity) {
    const auto text = engine::read_whole_file(deviceFile);
    if (!text) return false;
    try {
        return engine::parse_device_file(*text).identity == identity;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool isSnapshot(const std::string& directory) {
    return !exists(join(directory, "device.json")) && snapshotFile(directory);
}

SealResult Seal(const std::string& topic, ByteView body) {
    const std::string directory = dir();
    if (!engineDevice(directory)) return sidecarSeal(directory, topic, body);
    if (body.empty()) throw std::runtime_error("vyn-mls seal: empty body");
    SealResult r;
    r.Ciphertext = sealMessage(directory, topic, body);
    r.Epoch = engineEpoch(directory, topic);
    return r;
}

Bytes Open(const std::string& topic, ByteView message) {
    const std::string directory = dir();
    if (!engineDevice(directory)) return sidecarOpen(directory, topic, message);
    return openMessage(directory, topic, message);
}

std::string JoinWelcome(ByteView welcome) {
    const std::string directory = dir();
    if (!engineDevice(directory)) return sidecarJoinWelcome(directory, welcome);
    return joinWelcome(directory, welcome, "join-welcome");
}

int64_t Apply(const std::string& topic, ByteView commit) {
    const std::string directory = dir();
    if (!engineDevice(directory)) return sidecarApply(directory, topic, commit);
    return applyCommit(directory, topic, commit);
}

void Init(const std::string& directory, const std::string& identity, EnsureDeviceFn ensure) {
    if (identity.empty() || identity.size() > kMaxIdentity) {
        throw std::runtime_error("identity must be 1\u2013128 bytes");
    }
    const std::string deviceFile = join(directory, "device.json");
    if (exists(deviceFile)) throw std::runtime_error("device already exists");
    // Another process may create the device from here on. If it gets the
    // engine's lock first, the engine refuses this creation; if its
    // device.json is there before the engine's own first look, the engine
    // opens that device. Either way the device is not this call's.
    try {
        ensure(directory, identity);  // the public key is not needed here
    } catch (const std::exception&) {
        if (exists(deviceFile)) throw std::runtime_error("device already exists");
        throw;
    }
    if (!namesIdentity(deviceFile, identity)) throw std::runtime_error("device already exists");
}

void Init(const std::string& directory, const std::string& identity) { Init(directory, identity, ensureDevice); }

Bytes KeyPackage(const std::string& directory) {
    if (!engineDevice(directory)) return sidecarKeyPackage(directory);
    return keyPackage(directory);
}

void CreateGroup(const std::string& directory, const std::string& topic) {
    if (!engineDevice(directory)) return sidecarCreateGroup(directory, topic);
    bool found = false;
    try {
        Epoch(directory, topic);
        found = true;
    } catch (const std::exception&) {
        // No readable group: make it.
    }
    if (found) throw std::runtime_error("A group with the given GroupId already exists.");
    createGroup(directory, topic);
}

int64_t Epoch(const std::string& directory, const std::string& topic) {
    if (!engineDevice(directory)) return sidecarEpoch(directory, topic);
    return engineEpoch(directory, topic);
}

AddResult AddMember(const std::string& directory, const std::string& topic, ByteView keyPackage) {
    if (!engineDevice(directory)) return sidecarAddMember(directory, topic, keyPackage);
    auto [commit, welcome] = addMember(directory, topic, keyPackage);
    AddResult r;
    r.Commit = std::move(commit);
    r.Welcome = std::move(welcome);
    r.Tree = ratchetTree(directory, topic);
    return r;
}

Bytes RemoveMember(const std::string& directory, const std::string& topic, ByteView memberKey) {
    if (!engineDevice(directory)) return sidecarRemoveMember(directory, topic, memberKey);
    return removeMember(directory, topic, memberKey);
}

std::string Join(const std::string& directory, ByteView welcome, ByteView tree) {
    if (!engineDevice(directory)) return sidecarJoin(directory, welcome, tree);
    return joinWelcome(directory, welcome, "join");
}

}  // namespace mlshelper
