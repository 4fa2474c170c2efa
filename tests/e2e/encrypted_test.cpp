// Encrypted topics end to end: devices form an MLS group through the built
// vyn-cli, publish sealed messages and read them back, while the HTTPS test
// service keeps the topic's commit log, its current epoch and the stored
// ciphertexts the way the real service does.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "internal/mcp/mls_calls.h"
#include "internal/mlshelper/mlshelper.h"
#include "tests/support/run_cli.h"
#include "tests/support/test_service.h"

namespace {

using testsupport::Answer;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::SeenRequest;

const std::string kSession = "vyn_sess_SECRET1";  // never printed
const std::string kTopic = "t_enc";
const std::string kStillBehind =
    "vyn-cli: publish: this device's encryption state is still behind the topic after catching up "
    "(check vyn-cli mls epoch): vyn api 409: epoch_stale\n";

mlshelper::Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string b64(mlshelper::ByteView v) { return mcp::Base64Encode(v); }

// The topic as the service keeps it. Handlers run on the service's threads.
struct Topic {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> log;  // (commit, welcome), base64
    int64_t epoch = 0;                                     // the group's current epoch
    std::optional<std::string> landsOnNextPost;            // a commit another device makes meanwhile
    std::deque<Answer> forced;                             // answers to the next posts, whatever they carry
    bool logDown = false;
    std::map<std::string, std::string> stored;  // message id -> ciphertext

    void append(const std::string& commit, const std::string& welcome) {
        log.emplace_back(b64(bytes(commit)), b64(bytes(welcome)));
        ++epoch;
    }
};

class Encrypted : public ::testing::Test {
protected:
    void SetUp() override {
        svc.on("GET", "/v1/topics/" + kTopic + "/soul", Answer{200, {}, R"({"crypto_mode":"e2e_mls"})"});
        svc.on("GET", "/v1/topics/" + kTopic + "/commits", [this](const SeenRequest&) {
            std::lock_guard<std::mutex> lock(topic.mu);
            if (topic.logDown) return Answer{500, {}, R"({"error":"boom"})"};
            std::string doc = R"({"commits":[)";
            for (size_t i = 0; i < topic.log.size(); ++i) {
                if (i > 0) doc += ",";
                doc += R"({"commit":")" + topic.log[i].first + R"(","welcome":")" + topic.log[i].second + "\"}";
            }
            return Answer{200, {}, doc + "]}"};
        });
        svc.on("POST", "/v1/topics/" + kTopic + "/messages", [this](const SeenRequest& r) {
            std::lock_guard<std::mutex> lock(topic.mu);
            if (topic.landsOnNextPost) {
                topic.append(*topic.landsOnNextPost, "");
                topic.landsOnNextPost.reset();
            }
            if (!topic.forced.empty()) {
                Answer a = topic.forced.front();
                topic.forced.pop_front();
                return a;
            }
            if (r.header("X-Vyn-Epoch") != std::to_string(topic.epoch)) {
                return Answer{409, {}, R"({"error":"epoch_stale"})"};
            }
            const std::string id = "m_" + std::to_string(topic.stored.size() + 1);
            topic.stored[id] = r.body;
            return Answer{201, {}, R"({"id":")" + id + "\"}"};
        });
        for (int i = 1; i <= 9; ++i) {
            const std::string id = "m_" + std::to_string(i);
            svc.on("GET", "/v1/messages/" + id + "/body", [this, id](const SeenRequest&) {
                std::lock_guard<std::mutex> lock(topic.mu);
                const auto it = topic.stored.find(id);
                if (it == topic.stored.end()) return Answer{404, {}, R"({"error":"not_found"})"};
                return Answer{200, {{"Content-Type", "application/octet-stream"}, {"X-Vyn-Crypto-Mode", "e2e_mls"}},
                              it->second};
            });
        }
    }

    std::string dir(const std::string& name) const { return root.path() + "/" + name; }

    // The built binary against the service, with the device directory given
    // through the environment.
    RunResult cli(std::vector<std::string> args, const std::string& device, const std::string& input = "") {
        RunOptions o;
        o.args = std::move(args);
        o.env = testsupport::service_env(svc, home.path());
        o.env["PATH"] = "/usr/bin:/bin";
        o.env["VYN_SESSION"] = kSession;
        if (!device.empty()) o.env["VYN_MLS_DIR"] = device;
        o.stdin_data = input;
        o.timeout = std::chrono::milliseconds(30000);
        RunResult r = testsupport::run_cli(o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos) << r.err;
        return r;
    }

    // An `mls` word that must succeed; its standard output.
    std::string mls(std::vector<std::string> args, const std::string& device, const std::string& input = "") {
        args.insert(args.begin(), "mls");
        const RunResult r = cli(args, device, input);
        EXPECT_EQ(r.exit_code, 0) << args[1] << ": " << r.err;
        return r.out;
    }

    // A new device with one key package.
    std::string newDevice(const std::string& name) {
        mls({"init", "-identity", name}, dir(name));
        return mls({"key-package"}, dir(name));
    }

    // One device adds the holder of kp with `mls add`.
    struct Added {
        std::string frames;          // as printed, for `mls join`
        std::string commit, welcome;  // the first two frames
    };
    Added add(const std::string& adder, const std::string& kp) {
        Added a;
        a.frames = mls({"add", "-group", kTopic}, dir(adder), kp);
        const mlshelper::Bytes raw = bytes(a.frames);
        const auto parts = mlshelper::UnpackFrames(raw, 3);
        a.commit.assign(parts[0].begin(), parts[0].end());
        a.welcome.assign(parts[1].begin(), parts[1].end());
        return a;
    }

    int64_t epochOf(const std::string& name) {
        return std::stoll(mls({"epoch", "-group", kTopic}, dir(name)));
    }

    // a creates the group and adds b, which joins from the frames; the commit
    // and the Welcome go into the log as the adder would upload them.
    void formGroup() {
        mls({"init", "-identity", "alice"}, dir("a"));
        mls({"create", "-group", kTopic}, dir("a"));
        const Added toB = add("a", newDevice("b"));
        {
            std::lock_guard<std::mutex> lock(topic.mu);
            topic.append(toB.commit, toB.welcome);
        }
        EXPECT_EQ(mls({"join"}, dir("b"), toB.frames), kTopic + "\n");
    }

    std::vector<SeenRequest> seen(const std::string& method, const std::string& pathPrefix) const {
        std::vector<SeenRequest> out;
        for (const auto& r : svc.requests()) {
            if (r.method == method && r.target.rfind(pathPrefix, 0) == 0) out.push_back(r);
        }
        return out;
    }

    testsupport::TestService svc;
    testsupport::TempDir home, root;
    Topic topic;
};


// ---- the group at work ------------------------------------------------------

TEST_F(Encrypted, PublishAndReadAcrossEpochs) {
    formGroup();

    // Epoch 1: a publishes, b reads the plaintext.
    RunResult r = cli({"publish", "-topic", kTopic, "-type", "json", "Hello\nworld"}, dir("a"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "m_1\n");
    EXPECT_EQ(r.err, "");
    auto posts = seen("POST", "/v1/topics/");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("X-Vyn-Epoch"), "1");
    EXPECT_FALSE(posts[0].has_header("X-Vyn-Title"));  // nothing of the body in the clear
    EXPECT_EQ(posts[0].header("X-Vyn-Body-Type"), "mls");
    EXPECT_EQ(posts[0].header("X-Vyn-Cipher-Suite"), "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(posts[0].has_header("X-Vyn-Preview"));
    EXPECT_EQ(posts[0].body.find("world"), std::string::npos);
    const auto logFetches = seen("GET", "/v1/topics/" + kTopic + "/commits");
    ASSERT_EQ(logFetches.size(), 1u);
    EXPECT_EQ(logFetches[0].target, "/v1/topics/" + kTopic + "/commits?since=0");

    r = cli({"read", "-topic", kTopic, "m_1"}, dir("b"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Hello\nworld\n");

    // b adds a third device d: the commit reaches the log, a has not seen it.
    const Added toD = add("b", newDevice("d"));
    {
        std::lock_guard<std::mutex> lock(topic.mu);
        topic.append(toD.commit, toD.welcome);
    }
    EXPECT_EQ(epochOf("a"), 1);
    svc.clear_requests();
    r = cli({"publish", "-topic", kTopic, "-title", "  Second  "}, dir("a"), "after d joined\n\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "m_2\n");
    posts = seen("POST", "/v1/topics/");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("X-Vyn-Epoch"), "2");
    EXPECT_EQ(posts[0].header("X-Vyn-Title"), "Second");
    EXPECT_EQ(epochOf("a"), 2);

    // d never ran `mls join`: reading catches up and joins from the log's
    // Welcome. The message of the epoch before d joined stays closed to it.
    r = cli({"read", "-topic", kTopic, "m_2"}, dir("d"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "after d joined\n");
    r = cli({"read", "-topic", kTopic, "m_1"}, dir("d"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "vyn-cli: encrypted body (crypto_mode e2e_mls); cannot decrypt: this device is not in the group, or "
              "its local state is behind the topic\n");
    r = cli({"read", "-topic", kTopic, "m_2"}, dir("b"));
    EXPECT_EQ(r.out, "after d joined\n");

    // Between a's catch-up and its post, b adds e: the first post is stale,
    // the second attempt catches up again and seals anew in epoch 3.
    const Added toE = add("b", newDevice("e"));
    {
        std::lock_guard<std::mutex> lock(topic.mu);
        topic.landsOnNextPost = toE.commit;
    }
    svc.clear_requests();
    r = cli({"publish", "-topic", kTopic, "-idem", "k_1", "-run-id", "r_1", "-title", "Race", "raced"}, dir("a"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "m_3\n");
    EXPECT_EQ(r.err, "");
    posts = seen("POST", "/v1/topics/");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].header("X-Vyn-Epoch"), "2");
    EXPECT_EQ(posts[1].header("X-Vyn-Epoch"), "3");
    EXPECT_NE(posts[0].body, posts[1].body);
    for (const auto& p : posts) {
        EXPECT_EQ(p.header("Idempotency-Key"), "k_1");
        EXPECT_EQ(p.header("X-Vyn-Run-Id"), "r_1");
        EXPECT_EQ(p.header("X-Vyn-Title"), "Race");
    }
    EXPECT_EQ(seen("GET", "/v1/topics/" + kTopic + "/commits").size(), 2u);
    EXPECT_EQ(cli({"read", "-topic", kTopic, "m_3"}, dir("b")).out, "raced\n");
    EXPECT_EQ(cli({"read", "-topic", kTopic, "m_3"}, dir("d")).out, "raced\n");
}

// Only the ciphertext carries the body: no header, and not the path, holds
// any of its text. A title given with the flag is sent as given.
TEST_F(Encrypted, NoBodyTextOutsideTheCiphertext) {
    formGroup();
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after "publish -topic t_enc"
        std::string input;              // standard input
        std::vector<std::string> words;  // texts of the body
        std::string title;               // "" for no title at all
    };
    const Case cases[] = {
        {"one-line body", {"alpha1 bravo2"}, "", {"alpha1", "bravo2"}, ""},
        {"multi-line body", {}, "  charlie3 delta4\necho5\n\n", {"charlie3", "delta4", "echo5"}, ""},
        {"explicit title", {"-title", "  Weekly  ", "foxtrot6\ngolf7"}, "", {"foxtrot6", "golf7"}, "Weekly"},
    };
    int published = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clear_requests();
        std::vector<std::string> args = {"publish", "-topic", kTopic};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = cli(args, dir("a"), c.input);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ++published;
        const auto posts = seen("POST", "/v1/topics/");
        ASSERT_EQ(posts.size(), 1u);
        const SeenRequest& post = posts[0];
        for (const std::string& w : c.words) {
            EXPECT_EQ(post.target.find(w), std::string::npos) << w;
            EXPECT_EQ(post.body.find(w), std::string::npos) << w;
            for (const auto& [name, value] : post.headers) {
                EXPECT_EQ(value.find(w), std::string::npos) << name << ": " << value;
            }
        }
        EXPECT_EQ(post.has_header("X-Vyn-Title"), !c.title.empty());
        EXPECT_EQ(post.header("X-Vyn-Title"), c.title);
        EXPECT_FALSE(post.has_header("X-Vyn-Preview"));
        // The member reads every word back from the ciphertext.
        const std::string text = cli({"read", "-topic", kTopic, "m_" + std::to_string(published)}, dir("b")).out;
        for (const std::string& w : c.words) EXPECT_NE(text.find(w), std::string::npos) << w;
    }
}

// ---- refusals ---------------------------------------------------------------

TEST_F(Encrypted, PostRefusals) {
    formGroup();
    const auto answer = [](int status, std::string body) { return Answer{status, {}, std::move(body)}; };
    const Answer stale = answer(409, R"({"error":"epoch_stale"})");
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::vector<std::string> flags;
        int code;
        std::string err;
        size_t posts;
    };
    const Case cases[] = {
        {"stale twice", {stale, stale}, {}, 1, kStillBehind, 2},
        {"stale twice, errors ignored", {stale, stale}, {"-ignore-errors"}, 0, kStillBehind, 2},
        {"stale, then another refusal", {stale, answer(403, R"({"error":"forbidden"})")}, {}, 1,
         "vyn-cli: vyn api 403: forbidden\n", 2},
        {"another code first", {answer(403, R"({"error":"forbidden"})")}, {}, 1, "vyn-cli: vyn api 403: forbidden\n",
         1},
        {"the code in capitals", {answer(409, R"({"error":"EPOCH_STALE"})")}, {}, 1,
         "vyn-cli: vyn api 409: EPOCH_STALE\n", 1},
        {"the code with a blank after it", {answer(409, R"({"error":"epoch_stale "})")}, {}, 1,
         "vyn-cli: vyn api 409: epoch_stale \n", 1},
        {"funding code after a stale answer", {stale, answer(402, R"({"error":"topic_not_funded"})")}, {}, 1,
         "topic " + kTopic + " is not funded, so it cannot publish. Fund it at " + svc.base() +
             "/inbox?view=billing\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(topic.mu);
            topic.forced.assign(c.answers.begin(), c.answers.end());
        }
        svc.clear_requests();
        std::vector<std::string> args = {"publish", "-topic", kTopic};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back("body");
        const RunResult r = cli(args, dir("a"));
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(seen("POST", "/v1/topics/").size(), c.posts);
        EXPECT_EQ(seen("GET", "/v1/topics/" + kTopic + "/commits").size(), c.posts);
    }
    EXPECT_EQ(epochOf("a"), 1);  // nothing above moved the group

    // The log is out of reach while the service has moved on: both attempts
    // seal in the old epoch.
    {
        std::lock_guard<std::mutex> lock(topic.mu);
        topic.logDown = true;
        topic.epoch = 2;
    }
    svc.clear_requests();
    RunResult r = cli({"publish", "-topic", kTopic, "body"}, dir("a"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kStillBehind);
    EXPECT_EQ(seen("POST", "/v1/topics/").size(), 2u);
    {
        std::lock_guard<std::mutex> lock(topic.mu);
        topic.logDown = false;
        topic.epoch = 1;
    }

    // A device outside the group cannot seal: nothing is posted.
    newDevice("outsider");
    svc.clear_requests();
    r = cli({"publish", "-topic", kTopic, "body"}, dir("outsider"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "vyn-cli: publish: encrypted topic: mls seal failed\n");
    EXPECT_TRUE(seen("POST", "/v1/topics/").empty());

    // b removes a between a's catch-up and its post: the second attempt's
    // seal fails, and only that failure is shown.
    const std::string doc = [&] {
        std::ifstream in(dir("a") + "/device.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const std::string hex = doc.substr(doc.find("\"public_key\": \"") + 15, 64);
    std::string key;
    for (size_t i = 0; i < hex.size(); i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    const std::string removal = mls({"remove", "-group", kTopic}, dir("b"), key);
    {
        std::lock_guard<std::mutex> lock(topic.mu);
        topic.landsOnNextPost = removal;
    }
    svc.clear_requests();
    r = cli({"publish", "-topic", kTopic, "body"}, dir("a"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "vyn-cli: publish: encrypted topic: mls seal failed\n");
    EXPECT_EQ(seen("POST", "/v1/topics/").size(), 1u);
}

}  // namespace
