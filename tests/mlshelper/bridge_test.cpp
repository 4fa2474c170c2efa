// The bridge operations: the choice between the engine and the sidecar, the
// engine path on real device directories, and the bridge's own error words.
#include "internal/mlshelper/bridge.h"
#include "internal/mlshelper/ffi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include "tests/support/env_var.h"

namespace {

namespace fs = std::filesystem;
using mlshelper::Bytes;
using mlshelper::ByteView;

// Path of the sidecar program that the SnapshotDir fixture installs through VYN_MLS_BIN.
const std::string kFake = std::string(VYN_TEST_BINARY_DIR) + "/fake_sidecar";

// Converts text to bytes one char per byte, so B("ab") is {'a','b'}; S converts back the same way.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(ByteView v) { return std::string(v.begin(), v.end()); }

// Owns a fresh directory under TMPDIR (or /tmp when TMPDIR is empty) and deletes it with
// everything inside when it goes out of scope; copying is disabled so there is a single owner.
class TempDir {
public:
    TempDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bridge-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, which is why tmpl is a mutable string and why
        // path_ is assigned only after this call succeeds.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

using testsupport::EnvVar;

// Turns a call into its exception text, or "<no error>" when it returns, so expected errors can be
// compared as plain strings.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads two hex digits per byte and drops a trailing odd digit; for example "0a1" gives {0x0a}.
Bytes unhex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The public key of a device directory, from its device.json.
Bytes publicKey(const std::string& dir) {
    const std::string doc = readFile(dir + "/device.json");
    const auto at = doc.find("\"public_key\": \"");
    // The offset 15 is the length of the searched text `"public_key": "`, and 64 hex digits give
    // the 32-byte key.
    return unhex(doc.substr(at + 15, 64));
}

// ---- the sidecar path ------------------------------------------------------

// A directory in the snapshot state, served by the stand-in sidecar.
class SnapshotDir : public ::testing::Test {
protected:
    // scripts and device are declared before the EnvVar members because those members read their
    // paths, and members are built in declaration order.
    TempDir scripts, device;
    // Tells the sidecar program which directory holds its scripted replies and where to record
    // each run.
    EnvVar fakeDir{"VYN_FAKE_SIDECAR_DIR", scripts.path()};
    EnvVar binary{"VYN_MLS_BIN", kFake};
    // Every expected argument list uses the bare device path D, so this padding shows that the
    // padded value reaches the sidecar as that same path.
    EnvVar mlsDir{"VYN_MLS_DIR", "  " + device.path() + "\n"};  // trimmed by the bridge

    // A regular snapshot.bin without a device.json is what routes the operations to the sidecar,
    // as OnlyARegularSnapshotWithoutDeviceJsonSelectsTheSidecar checks.
    void SetUp() override { writeFile(device / "snapshot.bin", "VYNMLS01state"); }

    void script(const std::string& name, const std::string& content) { writeFile(scripts / name, content); }
    // Before any run the runs file is absent, readFile gives an empty string, and atoi of that is
    // 0.
    int runs() const { return std::atoi(readFile(scripts / "runs").c_str()); }
    // The recorded arguments of one run are NUL-terminated; any text after the last NUL is not
    // returned.
    std::vector<std::string> args(int run) const {
        std::vector<std::string> out;
        const std::string all = readFile(scripts / ("args." + std::to_string(run)));
        for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(all.substr(start, end - start));
        return out;
    }
    // The bytes that this run received on its standard input, as recorded in stdin.N.
    std::string input(int run) const { return readFile(scripts / ("stdin." + std::to_string(run))); }
};

// Each case scripts one reply in "out", calls the operation once, and expects exactly one more
// sidecar run with the given arguments and input. The answers show which operations trim text: "
// t_g \n" becomes "t_g" and " 42 " becomes 42, while open and key-package keep " plain\n" and
// "kp\n" byte for byte.
TEST_F(SnapshotDir, EveryOperationRunsTheSidecar) {
    const std::string D = device.path();
    const std::string T = "t_topic 1";
    struct Case {
        const char* name;
        std::function<std::string()> op;  // the result, written out as text
        std::vector<std::string> args;
        std::string input;
        std::string out;  // what the sidecar prints
        std::string want;
    };
    // The add reply is three packed frames, and AddMember splits them back into Commit, Welcome
    // and Tree.
    const std::string frames = S(mlshelper::PackFrames({B("C"), B("WW"), B("TTT")}));
    const Case cases[] = {
        {"open", [&] { return S(mlshelper::Open(T, B("ct"))); }, {"open", D, T}, "ct", " plain\n", " plain\n"},
        {"join-welcome",
         [&] { return mlshelper::JoinWelcome(B("wel")); },
         {"join-welcome", D},
         "wel",
         " t_g \n",
         "t_g"},
        {"apply",
         [&] { return std::to_string(mlshelper::Apply(T, B("commit"))); },
         {"apply", D, T},
         "commit",
         "7\n",
         "7"},
        {"key-package", [&] { return S(mlshelper::KeyPackage(D)); }, {"key-package", D}, "", "kp\n", "kp\n"},
        {"create",
         [&] {
             // CreateGroup returns nothing and ignores the sidecar's output, so "ok" marks only
             // that it did not throw.
             mlshelper::CreateGroup(D, T);
             return std::string("ok");
         },
         {"create", D, T},
         "",
         "anything",
         "ok"},
        {"epoch", [&] { return std::to_string(mlshelper::Epoch(D, T)); }, {"epoch", D, T}, "", " 42 ", "42"},
        {"add",
         [&] {
             const auto r = mlshelper::AddMember(D, T, B("kp"));
             return S(r.Commit) + "|" + S(r.Welcome) + "|" + S(r.Tree);
         },
         {"add", D, T},
         "kp",
         frames,
         "C|WW|TTT"},
        {"remove",
         [&] { return S(mlshelper::RemoveMember(D, T, B("key\n"))); },
         {"remove", D, T},
         "key\n",
         "commit",
         "commit"},
        {"join",
         [&] { return mlshelper::Join(D, B("wel"), B("tree")); },
         {"join", D},
         S(mlshelper::PackFrames({B(""), B("wel"), B("tree")})),
         "t_j\n",
         "t_j"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script("out", c.out);
        EXPECT_EQ(c.op(), c.want);
        ++run;
        // ASSERT rather than EXPECT, so args(run) and input(run) are never read for a run that did
        // not happen.
        ASSERT_EQ(runs(), run);
        EXPECT_EQ(args(run), c.args);
        EXPECT_EQ(input(run), c.input);
    }
}

TEST_F(SnapshotDir, SealGivesTheEmptyBodyToTheSidecar) {
    // The numbered scripts out.1 and out.2 give the reply for the first and the second run of this
    // test.
    script("out.1", "ciphertext");
    script("out.2", "3\n");
    // Seal takes no directory and reads VYN_MLS_DIR, which the fixture set. It runs the sidecar
    // twice, first seal and then epoch, and its Epoch comes from the second reply.
    const auto r = mlshelper::Seal("t_1", {});
    EXPECT_EQ(S(r.Ciphertext), "ciphertext");
    EXPECT_EQ(r.Epoch, 3);
    ASSERT_EQ(runs(), 2);
    EXPECT_EQ(args(1), (std::vector<std::string>{"seal", device.path(), "t_1"}));
    // An empty body is passed on as empty input; on the engine path the same call fails with
    // "vyn-mls seal: empty body".
    EXPECT_EQ(input(1), "");
    EXPECT_EQ(args(2), (std::vector<std::string>{"epoch", device.path(), "t_1"}));
}

TEST_F(SnapshotDir, SidecarFailuresPassThroughUnchanged) {
    script("err", "  group missing \n");
    // A nonzero exit status makes the operation fail with the sidecar's stderr trimmed: "  group
    // missing \n" becomes "group missing", the same for both calls.
    script("status", "3");
    EXPECT_EQ(errorOf([&] { mlshelper::Epoch(device.path(), "t_1"); }), "group missing");
    EXPECT_EQ(errorOf([&] { mlshelper::Open("t_1", B("x")); }), "group missing");
}

TEST_F(SnapshotDir, OnlyARegularSnapshotWithoutDeviceJsonSelectsTheSidecar) {
    // Init never looks at the snapshot.
    EXPECT_EQ(errorOf([&] { mlshelper::Init(device.path(), ""); }), "identity must be 1\u2013128 bytes");

    // device.json wins over snapshot.bin: the engine is asked (and finds no
    // store key behind this device file).
    writeFile(device / "device.json", "{\"identity\":\"x\",\"public_key\":\"00\"}");
    // Once device.json exists, the directory counts as an engine device even though snapshot.bin
    // is still there.
    EXPECT_FALSE(mlshelper::isSnapshot(device.path()));
    EXPECT_EQ(errorOf([&] { mlshelper::Epoch(device.path(), "t_1"); }), "mls epoch failed");

    // A snapshot.bin that is a directory is no snapshot.
    TempDir other;
    // A directory named snapshot.bin is not a regular file, so this device directory takes the
    // engine path and has no device.
    fs::create_directory(other / "snapshot.bin");
    EXPECT_FALSE(mlshelper::isSnapshot(other.path()));
    EXPECT_EQ(errorOf([&] { mlshelper::KeyPackage(other.path()); }), "no device in this directory");
    // None of the calls in this test started the sidecar, Init included.
    EXPECT_EQ(runs(), 0);
}

// ---- the engine path -------------------------------------------------------

TEST(Bridge, WithoutDeviceDirectoryOrDevice) {
    // The operations below take no directory and take it only from VYN_MLS_DIR.
    EnvVar unset("VYN_MLS_DIR", std::nullopt);
    const std::string notSet = "VYN_MLS_DIR is not set";
    EXPECT_EQ(errorOf([] { mlshelper::Seal("t", B("x")); }), notSet);
    EXPECT_EQ(errorOf([] { mlshelper::Open("t", B("x")); }), notSet);
    EXPECT_EQ(errorOf([] { mlshelper::JoinWelcome(B("x")); }), notSet);
    EXPECT_EQ(errorOf([] { mlshelper::Apply("t", B("x")); }), notSet);
    // A value of nothing but whitespace is treated as not set.
    EnvVar blank("VYN_MLS_DIR", " \t ");
    EXPECT_EQ(errorOf([] { mlshelper::Seal("t", B("x")); }), notSet);

    TempDir empty;
    EnvVar set("VYN_MLS_DIR", empty.path());
    const std::string D = empty.path();
    const std::string none = "no device in this directory";
    const std::pair<const char*, std::function<void()>> ops[] = {
        {"seal", [] { mlshelper::Seal("t", B("x")); }},
        {"seal of an empty body", [] { mlshelper::Seal("t", {}); }},
        {"open", [] { mlshelper::Open("t", B("x")); }},
        {"join-welcome", [] { mlshelper::JoinWelcome(B("x")); }},
        {"apply", [] { mlshelper::Apply("t", B("x")); }},
        {"key-package", [&] { mlshelper::KeyPackage(D); }},
        {"create", [&] { mlshelper::CreateGroup(D, "t"); }},
        {"epoch", [&] { mlshelper::Epoch(D, "t"); }},
        {"add", [&] { mlshelper::AddMember(D, "t", B("x")); }},
        {"remove", [&] { mlshelper::RemoveMember(D, "t", B("x")); }},
        {"join", [&] { mlshelper::Join(D, B("x"), {}); }},
    };
    // Every operation, with or without a directory argument, reports the same text for a directory
    // holding no device.
    for (const auto& [name, op] : ops) EXPECT_EQ(errorOf(op), none) << name;
    // Nothing was created along the way.
    EXPECT_TRUE(fs::is_empty(D));
}

TEST(Bridge, InitChecksIdentityAndExistingDevice) {
    TempDir d;
    const std::string dir = d / "nested/dev";
    // 129 bytes is one past the limit, and the rejection comes before the nested directory is
    // created.
    EXPECT_EQ(errorOf([&] { mlshelper::Init(dir, std::string(129, 'x')); }), "identity must be 1\u2013128 bytes");
    EXPECT_FALSE(fs::exists(dir));
    // 128 bytes is accepted, so the upper bound is inclusive, and Init creates the missing parent
    // directories.
    mlshelper::Init(dir, std::string(128, 'x'));
    EXPECT_TRUE(fs::exists(dir + "/device.json"));
    EXPECT_EQ(errorOf([&] { mlshelper::Init(dir, "again"); }), "device already exists");
}

// Init's third argument replaces the engine call that creates the device, so each case can create
// a device under Init's feet first.
TEST(Bridge, InitNeverReportsADeviceThatAnotherCallerCreated) {
    // Another process creates the device after Init found no device.json.
    // The engine then either refuses this creation, or, when that device.json
    // is there before its own first look, opens the device it names; the
    // stand-ins below play the other process and then the engine.
    struct Case {
        const char* name;
        mlshelper::EnsureDeviceFn ensure;
        std::string want;
    };
    const Case cases[] = {
        {"the engine refuses",
         [](const std::string& dir, const std::string&) -> std::string {
             // The other caller's device appears and the engine then fails; Init reports the
             // existing device instead of the engine's error.
             mlshelper::ensureDevice(dir, "other");
             throw std::runtime_error("mls ensure-device failed");
         },
         "device already exists"},
        {"the engine opens the other device",
         [](const std::string& dir, const std::string& identity) {
             mlshelper::ensureDevice(dir, "other");
             // The second call opens the device that "other" made; its identity differs from
             // "mine", so Init still refuses.
             return mlshelper::ensureDevice(dir, identity);
         },
         "device already exists"},
        {"the other device has this identity",
         [](const std::string& dir, const std::string& identity) {
             mlshelper::ensureDevice(dir, identity);
             // The device found has the requested identity, so Init treats it as its own and
             // succeeds.
             return mlshelper::ensureDevice(dir, identity);
         },
         "<no error>"},
        {"a failure with no device made",
         [](const std::string&, const std::string&) -> std::string {
             // No device.json appears, so the engine's own error reaches the caller unchanged.
             throw std::runtime_error("mls ensure-device failed");
         },
         "mls ensure-device failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so no case sees a device made by the one before it.
        TempDir d;
        EXPECT_EQ(errorOf([&] { mlshelper::Init(d / "dev", "mine", c.ensure); }), c.want);
    }
}

// Two devices through a whole round: group creation, add, join, seal and
// open, then the bridge's words for every kind of bad input.
TEST(Bridge, TwoDevicesInProcess) {
    TempDir root;
    const std::string A = root / "a", Bd = root / "b";
    const std::string T = "t_bridge";
    mlshelper::Init(A, "alice");
    mlshelper::Init(Bd, "bob");
    mlshelper::CreateGroup(A, T);
    // A new group starts at epoch 0.
    EXPECT_EQ(mlshelper::Epoch(A, T), 0);
    // The engine's text for a duplicate group reaches the caller unchanged.
    EXPECT_EQ(errorOf([&] { mlshelper::CreateGroup(A, T); }), "A group with the given GroupId already exists.");

    const Bytes kp = mlshelper::KeyPackage(Bd);
    const mlshelper::AddResult added = mlshelper::AddMember(A, T, kp);
    EXPECT_FALSE(added.Commit.empty());
    EXPECT_FALSE(added.Welcome.empty());
    EXPECT_FALSE(added.Tree.empty());
    // Adding a member commits, moving the adder from epoch 0 to 1.
    EXPECT_EQ(mlshelper::Epoch(A, T), 1);

    // The tree comes from the Welcome: any tree argument gives the same.
    EXPECT_EQ(mlshelper::Join(Bd, added.Welcome, B("not a tree")), T);
    // The joiner starts at the epoch of the Welcome, here 1.
    EXPECT_EQ(mlshelper::Epoch(Bd, T), 1);

    // Seal and Open take no directory, so the device is chosen through VYN_MLS_DIR: first A seals,
    // then env.set switches to Bd to open.
    EnvVar env("VYN_MLS_DIR", A);
    const mlshelper::SealResult sealed = mlshelper::Seal(T, B("hello"));
    EXPECT_EQ(sealed.Epoch, 1);
    env.set(Bd);
    EXPECT_EQ(S(mlshelper::Open(T, sealed.Ciphertext)), "hello");

    // Bad inputs on a device that is in the group.
    const std::string cannot =
        "cannot decrypt: this device is not in the group, or its local state is behind the topic";
    struct Case {
        const char* name;
        std::function<void()> op;
        std::string want;
    };
    // An empty input gives "<word>: invalid argument", while malformed non-empty input gives
    // "<word> failed". Every failed open gives the same cannot text, whatever the cause.
    const Case cases[] = {
        {"seal of an empty body", [&] { mlshelper::Seal(T, {}); }, "vyn-mls seal: empty body"},
        {"open of nothing", [&] { mlshelper::Open(T, {}); }, cannot},
        {"open of a commit", [&] { mlshelper::Open(T, added.Commit); }, cannot},
        {"open in another group", [&] { mlshelper::Open("t_other", sealed.Ciphertext); }, cannot},
        {"apply of nothing", [&] { mlshelper::Apply(T, {}); }, "mls apply: invalid argument"},
        {"apply of a truncated commit",
         [&] { mlshelper::Apply(T, ByteView(added.Commit).first(added.Commit.size() / 2)); }, "mls apply failed"},
        {"join-welcome of nothing", [&] { mlshelper::JoinWelcome({}); }, "mls join-welcome: invalid argument"},
        {"join-welcome of a key package", [&] { mlshelper::JoinWelcome(kp); }, "mls join-welcome failed"},
        {"join of nothing", [&] { mlshelper::Join(Bd, {}, added.Tree); }, "mls join: invalid argument"},
        {"add of nothing", [&] { mlshelper::AddMember(Bd, T, {}); }, "mls add: invalid argument"},
        {"add of a Welcome", [&] { mlshelper::AddMember(Bd, T, added.Welcome); }, "mls add failed"},
        {"remove of nothing", [&] { mlshelper::RemoveMember(Bd, T, {}); }, "mls remove: invalid argument"},
        {"remove of the key's hex", [&] { mlshelper::RemoveMember(Bd, T, B(std::string(64, 'a'))); },
         "mls remove failed"},
        {"epoch of an unknown group", [&] { mlshelper::Epoch(Bd, "t_none"); }, "mls epoch failed"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.op), c.want) << c.name;
    // None of the bad inputs moved Bd's group state.
    EXPECT_EQ(mlshelper::Epoch(Bd, T), 1);

    // A removal moves the remover on; the removed device cannot follow.
    const Bytes commit = mlshelper::RemoveMember(A, T, publicKey(Bd));
    EXPECT_FALSE(commit.empty());
    EXPECT_EQ(mlshelper::Epoch(A, T), 2);
}

}  // namespace
