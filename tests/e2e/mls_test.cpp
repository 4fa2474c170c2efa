// The device-directory command: two devices forming a group through the
// built vyn-cli, registration against the HTTPS test service, imports of
// group-key blobs, and the words and exit codes of every refusal.
#include "cmd/vyn-cli/mls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "cmd/vyn-cli/main.h"
#include "internal/mcp/mls_calls.h"
#include "internal/mlshelper/bridge.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/held_dir_lock.h"
#include "tests/support/run_cli.h"
#include "tests/support/test_service.h"
#include "tests/support/env_var.h"

namespace {

namespace fs = std::filesystem;
using mlshelper::Bytes;
using testsupport::RunResult;

// B copies the characters of a string_view into a Bytes buffer byte for byte. S does the reverse
// for a ByteView. Binary data, including NULs and 0xff bytes, moves between std::string and the
// bridge types unchanged.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(mlshelper::ByteView v) { return std::string(v.begin(), v.end()); }

// The whole file is read in binary mode. A missing or unreadable file gives an empty string
// instead of an error, so a check on an absent file fails as a content mismatch.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The file is created or truncated, and the bytes are written unchanged. The temporary stream is
// closed at the end of the statement, so the data is in the file before the next line reads it or
// changes its mode.
void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Only the permission bits (mask 07777) are returned. A failed stat returns 0, so a missing path
// compares unequal to every mode the tests expect.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Encodes n as four bytes, most significant first; for example, 258 becomes 00 00 01 02. Only the
// low 32 bits of n survive, because each shifted value is cast to one char.
std::string be32(size_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A device-form blob of the two parts.
std::string deviceBlob(const std::string& deviceJSON, const std::string& store) {
    // The layout is the 8-byte magic, a length and the device JSON, then a length and the store. A
    // blob of "{}" and "store" is therefore 8 + 4 + 2 + 4 + 5 = 23 bytes long.
    return "VYNDEV01" + be32(deviceJSON.size()) + deviceJSON + be32(store.size()) + store;
}

// Base64-encodes the raw bytes and splits the text into lines of at most 76 characters, each
// ending in a line feed, including the last line. This shows that import accepts wrapped text as
// well as raw bytes.
std::string b64Lines(const std::string& raw) {
    const std::string text = mcp::Base64Encode(B(raw));
    std::string out;
    for (size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\n";
    return out;
}

// The member key of a device directory: the raw bytes behind public_key.
std::string rawPublicKey(const std::string& dir) {
    const std::string doc = readFile(dir + "/device.json");
    // The key is found by its exact spacing in device.json. 15 is the length of the quoted key,
    // the colon, the space and the opening quote, and the 64 characters after it are read as hex.
    const std::string hex = doc.substr(doc.find("\"public_key\": \"") + 15, 64);
    std::string out;
    // Each pair of hex digits becomes one byte, so the 64 digits give 32 raw bytes. That is the
    // form the remove step writes to standard input.
    for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

using testsupport::EnvVar;

// The exit code and the two captured streams of an in-process run. Tests compare both streams as
// exact text.
struct Outcome {
    int code;
    std::string out, err;
};

class MlsCommand : public ::testing::Test {
protected:
    // home stands in for HOME and the state directory of the binary. root holds every device
    // directory a test names through dir().
    testsupport::TempDir home, root;
    // In-process runs read these at the start of the command.
    EnvVar noDir{"VYN_MLS_DIR", std::nullopt};
    // With no value, these keep any directory or topic in the surrounding shell out of the
    // in-process cases, which expect the "set -dir" and "set -group" refusals.
    EnvVar noTopic{"VYN_TOPIC_ID", std::nullopt};

    // The path is only built, never created. Tests can therefore check that a refused command left
    // no directory behind.
    std::string dir(const std::string& name) const { return root.path() + "/" + name; }

    // The built binary, nothing inherited but what is given.
    testsupport::RunOptions cliOptions(std::vector<std::string> args, const std::string& input = "",
                                       std::map<std::string, std::string> env = {}) {
        testsupport::RunOptions o;
        o.args = std::move(args);
        // The mls word is put in front, so callers pass only the subcommand and its flags.
        o.args.insert(o.args.begin(), "mls");
        o.env = {{"HOME", home.path()}, {"XDG_STATE_HOME", home.path() + "/state"}, {"PATH", "/usr/bin:/bin"}};
        // Entries from the caller override the fixed HOME, state and PATH values. Nothing else
        // from the test's own environment reaches the child.
        for (auto& [k, v] : env) o.env[k] = v;
        o.stdin_data = input;
        o.timeout = std::chrono::milliseconds(30000);
        return o;
    }
    RunResult cli(std::vector<std::string> args, const std::string& input = "",
                  std::map<std::string, std::string> env = {}) {
        RunResult r = testsupport::run_cli(cliOptions(std::move(args), input, std::move(env)));
        // EXPECT rather than ASSERT: a timed-out run is recorded as a failure, but the caller
        // still gets the result to inspect.
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // The dispatcher in this process: the same printed text and exit code,
    // without starting a program.
    static Outcome run(std::vector<std::string> args, const std::string& input = "") {
        // The argument list matches what the binary sees after its own name. input becomes the
        // stream the command reads as standard input.
        args.insert(args.begin(), "mls");
        std::istringstream in(input);
        std::ostringstream out, err;
        // The dispatcher runs with string streams in place of stdin, stdout and stderr, so no
        // process is started and the text can be compared exactly.
        const int code = cmd::execute(args, in, out, err);
        return {code, out.str(), err.str()};
    }
};

// ---- two devices through the binary ----------------------------------------

TEST_F(MlsCommand, TwoDevicesFormAGroup) {
    // A is set up by flags and Bd only through environment variables, so both ways of naming a
    // directory and topic are exercised.
    const std::string A = dir("a"), Bd = dir("b");
    const std::string T = "t_e2e";

    // The identity has spaces on both sides. The device.json check shows it is stored trimmed, and
    // a successful init prints nothing at all.
    RunResult r = cli({"init", "-dir", A, "-identity", " alice "});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_NE(readFile(A + "/device.json").find("\"identity\": \"alice\""), std::string::npos);
    r = cli({"create", "-dir", A, "-group", T});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");

    // B takes its directory from the environment.
    const std::map<std::string, std::string> bEnv = {{"VYN_MLS_DIR", " " + Bd + " "}, {"VYN_TOPIC_ID", " " + T + "\t"}};
    // The environment values carry spaces and a tab, which are trimmed too. With no -identity
    // given, the device is named vyn.
    ASSERT_EQ(cli({"init"}, "", bEnv).exit_code, 0);
    EXPECT_NE(readFile(Bd + "/device.json").find("\"identity\": \"vyn\""), std::string::npos);
    r = cli({"key-package"}, "", bEnv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string kp = r.out;
    ASSERT_FALSE(kp.empty());

    // The --dir=VALUE form works like -dir VALUE. The key package printed by B is passed to add
    // unchanged on standard input.
    r = cli({"add", "--dir=" + A, "-group", T}, kp);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string frames = r.out;
    const auto parts = mlshelper::UnpackFrames(B(frames), 3);
    ASSERT_EQ(parts.size(), 3u);
    // Each of the three frames is a 4-byte big-endian length followed by its payload. The total is
    // therefore 12 plus the three payload sizes, and the first four bytes are be32 of the first
    // payload's size.
    EXPECT_EQ(frames.size(), 12 + parts[0].size() + parts[1].size() + parts[2].size());
    EXPECT_EQ(frames.substr(0, 4), be32(parts[0].size()));

    // join ignores bytes after the third frame and prints the topic of the group it joined,
    // followed by a line feed.
    r = cli({"join"}, frames + "trailing bytes", bEnv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, T + "\n");

    // After one add, both members report epoch 1.
    EXPECT_EQ(cli({"epoch", "-dir", A, "-group", T}).out, "1\n");
    EXPECT_EQ(cli({"epoch"}, "", bEnv).out, "1\n");

    // A third device joins on A's side; B follows with apply (which finds
    // its directory through -dir alone).
    const std::string C = dir("c");
    // Carol is made with the bridge directly. Her addition is a commit that moves A to epoch 2,
    // and B's apply prints that new epoch.
    mlshelper::Init(C, "carol");
    const auto toC = mlshelper::AddMember(A, T, mlshelper::KeyPackage(C));
    r = cli({"apply", "-dir", Bd, "-group", T}, S(toC.Commit));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");

    // remove takes the raw member key on standard input and prints a commit. B reaches epoch 3 by
    // applying it, and the bridge reads A's epoch as 3 as well.
    r = cli({"remove", "-dir", A, "-group", T}, rawPublicKey(C));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    const RunResult applied = cli({"apply", "-dir", Bd, "-group", T}, r.out);
    EXPECT_EQ(applied.exit_code, 0) << applied.err;
    EXPECT_EQ(applied.out, "3\n");
    EXPECT_EQ(mlshelper::Epoch(A, T), 3);
}

TEST_F(MlsCommand, RacingInitsMakeOneDevice) {
    // Six inits of one new device, each with an identity of its own, all
    // past their first look for device.json before any of them creates it:
    // one succeeds and device.json names its identity; the others fail as an
    // init started later does, never reporting that device as theirs.
    constexpr int kProcs = 6;
    const std::string D = dir("raced");
    // The directory must exist before the children start, so that the lock can be held on it while
    // they run.
    fs::create_directories(D);
    std::vector<testsupport::Child> inits;
    {
        testsupport::HeldDirectoryLock held(D);
        for (int i = 0; i < kProcs; ++i)
            inits.push_back(testsupport::start_program(
                VYN_CLI_PATH, cliOptions({"init", "-dir", D, "-identity", "id" + std::to_string(i)})));
        // The block ends only after every child has something open in D. All six are therefore
        // under way before any of them can finish.
        for (auto& init : inits) ASSERT_TRUE(testsupport::wait_until_open_in(init.pid(), D));
    }
    std::vector<std::string> succeeded;
    for (int i = 0; i < kProcs; ++i) {
        SCOPED_TRACE("id" + std::to_string(i));
        // Each child is waited for in start order. No run may print to stdout, and a loser must
        // give exit 1 and exactly the already-exists message.
        const RunResult r = inits[size_t(i)].wait();
        EXPECT_EQ(r.out, "");
        if (r.exit_code == 0) {
            succeeded.push_back("id" + std::to_string(i));
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "vyn-cli: device already exists\n");
        }
    }
    // Exactly one init wins. device.json names the winner's identity, and the store holds one
    // signature key row, so the losing inits left no key behind.
    ASSERT_EQ(succeeded.size(), 1u);
    EXPECT_NE(readFile(D + "/device.json").find("\"identity\": \"" + succeeded[0] + "\""), std::string::npos);
    EXPECT_EQ(enginetest::count_rows(D + "/mls.sqlite", "signature_keys"), 1);
    // The device works.
    EXPECT_EQ(cli({"key-package", "-dir", D}).exit_code, 0);
}

// ---- registration against the service --------------------------------------

TEST_F(MlsCommand, RegisterKeepsTheDeviceIdAndUploadKpUsesIt) {
    testsupport::TestService svc;
    // The service records every request it receives. service_env supplies the environment the CLI
    // needs to reach it.
    auto env = testsupport::service_env(svc, home.path());
    // The session token contains the word secret, so the later check can show that the token never
    // appears on stderr.
    env["VYN_SESSION"] = "vyn_sess_secret";
    env["PATH"] = "/usr/bin:/bin";
    const std::string A = dir("a");
    mlshelper::Init(A, "alice <A>");

    // Before registration, upload-kp fails on the missing server.json and sends nothing to the
    // service.
    RunResult r = cli({"upload-kp", "-dir", A, "-group", "t_1"}, "", env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "vyn-cli: mls upload-kp: register this device first: open " + A +
                         "/server.json: no such file or directory\n");
    EXPECT_TRUE(svc.requests().empty());

    // The returned device id contains <, > and &, so the test can follow how the id is escaped
    // when it is saved and sent.
    svc.on("POST", "/v1/me/devices", testsupport::Answer{201, {}, R"({"device_id":"dev<1>&","x":1})"});
    svc.on("POST", "/v1/topics/t_1/key-packages", testsupport::Answer{204, {}, ""});
    // A stale server.json with mode 0644 is left in place. register must replace its contents and
    // narrow its mode to 0600.
    writeFile(A + "/server.json", "{\"device_id\":\"old\"}");
    ::chmod((A + "/server.json").c_str(), 0644);
    r = cli({"register", "-dir", A}, "", env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The id is printed raw on stdout but saved with JSON escapes for <, > and &. The same
    // escaping appears in the request bodies checked below.
    EXPECT_EQ(r.out, "dev<1>&\n");
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
    EXPECT_EQ(readFile(A + "/server.json"), "{\n  \"device_id\": \"dev\\u003c1\\u003e\\u0026\"\n}\n");
    EXPECT_EQ(modeOf(A + "/server.json"), 0600u);

    // The second upload-kp reads the saved id and succeeds without printing anything.
    r = cli({"upload-kp", "-dir", A, "-group", "t_1"}, "", env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");

    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string doc = readFile(A + "/device.json");
    // This uses the same fixed-spacing lookup as rawPublicKey but keeps the key as hex, because
    // the registration body carries it in that form.
    const std::string hex = doc.substr(doc.find("\"public_key\": \"") + 15, 64);
    EXPECT_EQ(reqs[0].target, "/v1/me/devices");
    // The label is the device's identity, with its angle brackets escaped like the device id.
    EXPECT_EQ(reqs[0].body, "{\"label\":\"alice \\u003cA\\u003e\",\"public_key\":\"" + hex + "\"}");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer vyn_sess_secret");
    EXPECT_EQ(reqs[1].target, "/v1/topics/t_1/key-packages");
    const std::string prefix = "{\"device_id\":\"dev\\u003c1\\u003e\\u0026\",\"package\":\"";
    ASSERT_EQ(reqs[1].body.substr(0, prefix.size()), prefix);
    // The package is the text between the prefix and the last two characters, the closing quote
    // and brace. It must decode as base64 to more than 100 bytes.
    const std::string package = reqs[1].body.substr(prefix.size(), reqs[1].body.size() - prefix.size() - 2);
    const auto kp = mcp::Base64Decode(package);
    ASSERT_TRUE(kp);
    EXPECT_GT(kp->size(), 100u);

    // A device file without a key, and a server.json without an id.
    fs::create_directory(dir("nokey"));
    // An empty public_key makes register refuse. A directory with no device.json reports the
    // failed open. A server.json with an empty device_id counts as not registered.
    writeFile(dir("nokey") + "/device.json", R"({"identity":"x","public_key":""})");
    writeFile(A + "/server.json", R"({"device_id":""})");
    EXPECT_EQ(run({"register", "-dir", dir("nokey")}).err, "vyn-cli: mls register: device has no public key\n");
    EXPECT_EQ(run({"register", "-dir", dir("none")}).err,
              "vyn-cli: mls register: open " + dir("none") + "/device.json: no such file or directory\n");
    EXPECT_EQ(run({"upload-kp", "-dir", A, "-group", "t_1"}).err,
              "vyn-cli: mls upload-kp: server.json has no device_id\n");
}

// ---- imports ----------------------------------------------------------------

TEST_F(MlsCommand, ImportsARealDeviceDirectory) {
    const std::string src = dir("src");
    // The bridge builds a real device with one group, so the imported copy can be proved usable by
    // asking for that group's epoch.
    mlshelper::Init(src, "origin");
    mlshelper::CreateGroup(src, "t_imp");
    const std::string deviceJSON = readFile(src + "/device.json");
    const std::string store = readFile(src + "/mls.sqlite");
    const std::string blob = deviceBlob(deviceJSON, store);

    // Raw, through the binary, into a directory that does not exist yet.
    const std::string dst = dir("new/nested/dev");
    // import creates every missing parent of dst. The two files come out byte for byte equal to
    // the source, with mode 0600, in a directory of mode 0700.
    RunResult r = cli({"import", "-dir", dst}, blob);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(readFile(dst + "/device.json"), deviceJSON);
    EXPECT_EQ(readFile(dst + "/mls.sqlite"), store);
    EXPECT_EQ(modeOf(dst), 0700u);
    EXPECT_EQ(modeOf(dst + "/device.json"), 0600u);
    EXPECT_EQ(modeOf(dst + "/mls.sqlite"), 0600u);
    r = cli({"epoch", "-dir", dst, "-group", "t_imp"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The group was only created, never changed, so the copy reports epoch 0.
    EXPECT_EQ(r.out, "0\n");

    // As base64 in lines of 76 characters, into an existing open directory
    // that holds other files.
    const std::string dst2 = dir("b64");
    fs::create_directory(dst2);
    ::chmod(dst2.c_str(), 0755);
    writeFile(dst2 + "/mls.sqlite", "old store");
    writeFile(dst2 + "/server.json", "{}");
    const Outcome o = run({"import", "-dir", dst2}, b64Lines(blob));
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(modeOf(dst2), 0700u);
    EXPECT_EQ(readFile(dst2 + "/mls.sqlite"), store);
    EXPECT_EQ(mlshelper::Epoch(dst2, "t_imp"), 0);
}

TEST_F(MlsCommand, ImportsSnapshotsAndTheLargestStore) {
    struct Case {
        const char* name;
        std::string input;
        std::string file, content;
    };
    // A store of exactly kMaxDeviceStore bytes is accepted. The refusal test below shows that one
    // byte more is refused.
    const std::string maxStore(cmd::kMaxDeviceStore, '\x5a');
    // Input that starts with VYNMLS01 is kept whole as snapshot.bin, including the magic, embedded
    // NULs and trailing bytes. Base64 text with surrounding spaces, CR and tab is decoded first. A
    // device blob is split into device.json and mls.sqlite.
    const Case cases[] = {
        {"bare magic", "VYNMLS01", "snapshot.bin", "VYNMLS01"},
        {"raw snapshot", std::string("VYNMLS01\0\x01\n", 11), "snapshot.bin", std::string("VYNMLS01\0\x01\n", 11)},
        {"base64 snapshot", " " + b64Lines("VYNMLS01 state") + "\r\n\t", "snapshot.bin", "VYNMLS01 state"},
        {"store of 8 MiB", deviceBlob("{}", maxStore), "mls.sqlite", maxStore},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = dir("snap" + std::to_string(n++));
        // importGroupKey is called directly, each time into a fresh directory that does not exist
        // yet. A throw would fail the test case.
        cmd::importGroupKey(d, c.input);
        EXPECT_EQ(readFile(d + "/" + c.file), c.content);
        EXPECT_EQ(modeOf(d + "/" + c.file), 0600u);
        EXPECT_EQ(modeOf(d), 0700u);
    }
}

TEST_F(MlsCommand, ImportRefusalsWriteNothing) {
    // notKey is for input not recognised as a key at all. truncated is for input with the right
    // magic whose lengths do not fit the data exactly.
    const std::string notKey = "vyn-cli: mls import: not a group key\n";
    const std::string truncated = "vyn-cli: mls import: truncated group key\n";
    const std::string good = deviceBlob("{\"identity\":\"x\"}", "store");
    std::string stray = b64Lines(good);
    // Inserting '*' at offset 10 puts a non-base64 character inside the first line, so the text is
    // neither a raw blob nor valid base64.
    stray.insert(10, "*");
    struct Case {
        const char* name;
        std::string input, want;
    };
    // The magic alone is not a key, but 20 bytes of a good blob are reported as truncated. Lengths
    // of zero, lengths above the limits, and a length of 0xFFFFFFFF with 8 bytes after it are all
    // refused as truncated.
    const Case cases[] = {
        {"empty", "", notKey},
        {"bad magic", "VYNDEX01" + good.substr(8), notKey},
        {"magic alone", "VYNDEV01", notKey},
        {"lowercase magic", "vyndev01" + good.substr(8), notKey},
        {"base64 with a stray character", stray, notKey},
        {"base64 of fewer than 8 bytes", "VllORA==", notKey},
        {"truncated store", good.substr(0, good.size() - 1), truncated},
        {"one byte more", good + "x", truncated},
        {"device file cut short", good.substr(0, 20), truncated},
        {"device file length 0", deviceBlob("", "store"), truncated},
        {"device file above 64 KiB", deviceBlob(std::string(65537, ' '), "s"), truncated},
        {"store length 0", deviceBlob("{}", ""), truncated},
        {"store length above 8 MiB", "VYNDEV01" + be32(2) + "{}" + be32(cmd::kMaxDeviceStore + 1) + "xyz", truncated},
        {"lengths past the end", "VYNDEV01" + be32(0xFFFFFFFF) + std::string(8, 'x'), truncated},
    };
    // Every case uses the same target. It must still be missing after each refusal, so a failed
    // import never creates its directory.
    const std::string d = dir("target");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run({"import", "-dir", d}, c.input);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, c.want);
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(d));
    }

    // A directory that holds a device, or only a snapshot, is left alone.
    const std::string mlsAlready = "vyn-cli: mls import: a device is already in this directory\n";
    // An existing device.json or snapshot.bin blocks both kinds of import. The unchanged file, the
    // single entry and the 0755 mode show the directory was left untouched.
    for (const char* existing : {"device.json", "snapshot.bin"}) {
        SCOPED_TRACE(existing);
        const std::string e = dir(std::string("has-") + existing);
        fs::create_directory(e);
        ::chmod(e.c_str(), 0755);
        writeFile(e + "/" + existing, "mine");
        for (const std::string& input : {good, std::string("VYNMLS01")}) {
            const Outcome o = run({"import", "-dir", e}, input);
            EXPECT_EQ(o.code, 1);
            EXPECT_EQ(o.err, mlsAlready);
        }
        EXPECT_EQ(readFile(e + "/" + existing), "mine");
        EXPECT_EQ(std::distance(fs::directory_iterator(e), fs::directory_iterator()), 1);
        EXPECT_EQ(modeOf(e), 0755u);
    }
}

TEST_F(MlsCommand, ImportNeverWritesThroughALink) {
    // A link planted in the directory, pointing outside it: the import is
    // refused and nothing appears at (or changes in) the link's target.
    const std::string device = deviceBlob("{\"identity\":\"x\"}", "store");
    const std::string already = "vyn-cli: mls import: a device is already in this directory\n";
    struct Case {
        const char* name;
        const char* link;                   // the entry that is a link
        std::optional<std::string> target;  // nothing: the link dangles
        // An empty err means the expected text is the store's open failure naming mls.sqlite. That
        // text is built in the loop because it contains the directory path.
        std::string input, err;             // err: "" for the store's open failure
    };
    const Case cases[] = {
        {"device.json dangling, device blob", "device.json", std::nullopt, device, already},
        {"device.json dangling, snapshot blob", "device.json", std::nullopt, "VYNMLS01", already},
        {"snapshot.bin dangling, snapshot blob", "snapshot.bin", std::nullopt, "VYNMLS01 s", already},
        {"snapshot.bin to a file, device blob", "snapshot.bin", std::string("theirs"), device, already},
        {"mls.sqlite dangling", "mls.sqlite", std::nullopt, device, ""},
        {"mls.sqlite to a file", "mls.sqlite", std::string("theirs"), device, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = dir("linked" + std::to_string(n));
        // n is increased only after both names use it, so case k pairs linked<k> with outside<k>.
        const std::string target = dir("outside" + std::to_string(n++));
        fs::create_directory(d);
        if (c.target) writeFile(target, *c.target);
        // The link points outside d, either to a file holding "theirs" or to a path that does not
        // exist.
        fs::create_symlink(target, d + "/" + c.link);

        const RunResult r = cli({"import", "-dir", d}, c.input);
        EXPECT_EQ(r.exit_code, 1);
        const std::string err =
            c.err.empty() ? "vyn-cli: open " + d + "/mls.sqlite: too many levels of symbolic links\n" : c.err;
        EXPECT_EQ(r.err, err);
        if (c.target) {
            EXPECT_EQ(readFile(target), *c.target);
        } else {
            // symlink_status does not follow links. For a dangling link, this checks that nothing
            // was created at the target path.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        // The planted link must be the only entry left in the directory.
        EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1) << "nothing written";
    }

    // The writer of server.json refuses a link as well.
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "server.json dangling" : "server.json to a file");
        const std::string d = dir(dangling ? "srv-dangling" : "srv-file");
        const std::string target = d + "-target";
        fs::create_directory(d);
        if (!dangling) writeFile(target, "theirs");
        fs::create_symlink(target, d + "/server.json");
        // writePrivateFile throws on a link at its path, whether the link dangles or not, and
        // neither creates nor rewrites the target.
        EXPECT_THROW(cmd::writePrivateFile(d + "/server.json", "{}"), std::runtime_error);
        if (dangling) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        } else {
            EXPECT_EQ(readFile(target), "theirs");
        }
    }
}

// ---- the command line ---------------------------------------------------------

TEST_F(MlsCommand, FlagsWordsAndUsage) {
    const std::string D = dir("d");
    const std::string usage =
        "vyn-cli: usage: vyn-cli mls init|key-package|create|epoch|add|remove|join|apply|register|upload-kp|import "
        "[-dir DIR]\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // The word must come before the flags. The directory is checked before the word is looked up,
    // and whitespace counts as no directory. -h or --help after any word gives that word's usage
    // and exit 0. A bad flag gives exit 2.
    const Case cases[] = {
        {"nothing", {}, 1, usage},
        {"unknown word without a directory", {"bogus"}, 1, "vyn-cli: mls: set -dir or VYN_MLS_DIR\n"},
        {"unknown word", {"bogus", "-dir", D}, 1, "vyn-cli: mls: unknown command \"bogus\"\n"},
        {"case matters", {"Init", "-dir", D}, 1, "vyn-cli: mls: unknown command \"Init\"\n"},
        {"help for any word", {"bogus", "-h"}, 0, "usage: vyn-cli mls bogus [-dir DIR] [-group TOPIC]\n"},
        {"help for init", {"init", "--help"}, 0, "usage: vyn-cli mls init [-dir DIR] [-identity NAME]\n"},
        {"-h as the word", {"-h"}, 1, "vyn-cli: mls: set -dir or VYN_MLS_DIR\n"},
        {"-h as the word with a directory", {"-h", "-dir", D}, 1, "vyn-cli: mls: unknown command \"-h\"\n"},
        {"flags before the word", {"-dir", D, "init"}, 1, "vyn-cli: mls: set -dir or VYN_MLS_DIR\n"},
        {"blank directory", {"init", "-dir", " \t"}, 1, "vyn-cli: mls: set -dir or VYN_MLS_DIR\n"},
        {"unknown flag",
         {"epoch", "-x"},
         2,
         "flag provided but not defined: -x\nusage: vyn-cli mls epoch [-dir DIR] [-group TOPIC]\n"},
        {"missing value",
         {"epoch", "-group"},
         2,
         "flag needs an argument: -group\nusage: vyn-cli mls epoch [-dir DIR] [-group TOPIC]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
    // Each command that needs a topic refuses a blank -group with exit 1. -identity is parsed for
    // these commands without an unknown-flag error.
    for (const char* word : {"add", "apply", "create", "epoch", "remove", "upload-kp"}) {
        const Outcome o = run({word, "-dir", D, "-group", "  ", "-identity", "ignored"}, "input");
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, std::string("vyn-cli: mls ") + word + ": set -group or VYN_TOPIC_ID\n");
    }
    // None of the cases above created the directory.
    EXPECT_FALSE(fs::exists(D));
}

// Whatever arrives on standard input, each command answers with the
// bridge's words and exit code 1.
TEST_F(MlsCommand, BadInputOnStandardInput) {
    const std::string A = dir("a"), Bd = dir("b");
    const std::string T = "t_bad";
    mlshelper::Init(A, "alice");
    mlshelper::Init(Bd, "bob");
    // A has a group in which Bd was added at epoch 1, but Bd never joins. The join cases therefore
    // reach a device with no group.
    mlshelper::CreateGroup(A, T);
    const std::string kp = S(mlshelper::KeyPackage(Bd));
    const auto added = mlshelper::AddMember(A, T, B(kp));
    const std::string commit = S(added.Commit), welcome = S(added.Welcome), tree = S(added.Tree);
    const std::string key = rawPublicKey(Bd);
    // Packs chosen parts with the bridge's own framing, so the framing is well formed while its
    // contents are not.
    auto frames = [](std::vector<std::string> parts) {
        std::vector<mlshelper::ByteView> views;
        for (const std::string& p : parts) views.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
        return S(mlshelper::PackFrames(views));
    };

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input, err;
    };
    const std::string g = T;
    // Empty input gives "invalid argument", and wrong content gives "failed". A key followed by a
    // line feed is refused, and so are 64 hex digits. join needs three frames and a non-empty
    // Welcome, but accepts an empty commit and tree. The name is limited to 128 bytes.
    const Case cases[] = {
        {"add nothing", {"add", "-dir", A, "-group", g}, "", "mls add: invalid argument"},
        {"add a truncated key package", {"add", "-dir", A, "-group", g}, kp.substr(0, kp.size() - 9), "mls add failed"},
        {"add a commit", {"add", "-dir", A, "-group", g}, commit, "mls add failed"},
        {"remove nothing", {"remove", "-dir", A, "-group", g}, "", "mls remove: invalid argument"},
        {"remove a key and a line feed", {"remove", "-dir", A, "-group", g}, key + "\n", "mls remove failed"},
        {"remove by hex", {"remove", "-dir", A, "-group", g}, std::string(64, 'f'), "mls remove failed"},
        {"join nothing", {"join", "-dir", Bd}, "", "mls join: truncated frame"},
        {"join two frames", {"join", "-dir", Bd}, frames({commit, welcome}), "mls join: truncated frame"},
        {"join a length past the end",
         {"join", "-dir", Bd},
         frames({commit, welcome, tree}).substr(0, 40),
         "mls join: truncated frame"},
        {"join an empty Welcome", {"join", "-dir", Bd}, frames({commit, "", tree}), "mls join: invalid argument"},
        {"join a commit as Welcome", {"join", "-dir", Bd}, frames({"", commit, tree}), "mls join failed"},
        {"join a truncated Welcome",
         {"join", "-dir", Bd},
         frames({"", welcome.substr(0, welcome.size() / 2), ""}),
         "mls join failed"},
        {"apply nothing", {"apply", "-dir", A, "-group", g}, "", "mls apply: invalid argument"},
        {"apply a key package", {"apply", "-dir", A, "-group", g}, kp, "mls apply failed"},
        {"apply its own commit again", {"apply", "-dir", A, "-group", g}, commit, "mls apply failed"},
        {"apply a truncated commit", {"apply", "-dir", A, "-group", g}, commit.substr(0, 30), "mls apply failed"},
        {"epoch of an unknown group", {"epoch", "-dir", A, "-group", "t_none"}, "", "mls epoch failed"},
        {"create an existing group",
         {"create", "-dir", A, "-group", g},
         "",
         "A group with the given GroupId already exists."},
        {"init twice", {"init", "-dir", A}, "", "device already exists"},
        {"init with a long name",
         {"init", "-dir", dir("c"), "-identity", std::string(129, 'n')},
         "",
         "identity must be 1\u2013128 bytes"},
        {"no device", {"key-package", "-dir", dir("none")}, "", "no device in this directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.args, c.input);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, "vyn-cli: " + c.err + "\n");
        EXPECT_EQ(o.out, "");
    }
    // Nothing moved.
    EXPECT_EQ(mlshelper::Epoch(A, T), 1);
    EXPECT_FALSE(fs::exists(dir("c")));

    // Through the binary as well: refused, never a crash.
    const RunResult r = cli({"join", "-dir", Bd}, frames({"", std::string(200, '\xff'), ""}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "vyn-cli: mls join failed\n");
}

}  // namespace
