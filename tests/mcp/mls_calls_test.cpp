// The calls of encrypted topics: the commit catch-up, the encrypted post and
// opening an encrypted body. The group work goes to the stand-in sidecar
// (a device directory in the snapshot state records every operation) or to
// the real engine.
#include "internal/mcp/mls_calls.h"

#include <httplib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "internal/mlshelper/bridge.h"
#include "tests/mcp/sidecar_fixture.h"
#include "tests/support/https_server.h"
#include "tests/support/run_cli.h"
#include "tests/support/env_var.h"

namespace {

using mcp::Client;
using mcp::Context;
using mlshelper::Bytes;
using testsupport::Answer;

const char* const kLog = "/v1/topics/t_1/commits";

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(mlshelper::ByteView v) { return std::string(v.begin(), v.end()); }
std::string b64(std::string_view s) { return mcp::Base64Encode(B(s)); }

using testsupport::EnvVar;

// The service, and a device directory in the snapshot state whose group
// operations the stand-in sidecar records.
class EncryptedCalls : public SidecarServiceTest {
protected:
    Client client() const {
        Client c = mcp::NewClient(svc.base());
        c.UserAgent = "vyn-cli/0.3.7";
        c.SessionToken = "sess-token";
        c.PublishToken = "pub-token";
        c.ReadToken = "read-token";
        return c;
    }

    // Each group operation the sidecar ran: its arguments joined by blanks,
    // a colon and its standard input.
    std::vector<std::string> operations() const {
        std::vector<std::string> out;
        const int runs = std::atoi(readFile(scripts.path() + "/runs").c_str());
        for (int k = 1; k <= runs; ++k) {
            std::string args = readFile(scripts.path() + "/args." + std::to_string(k));
            for (char& c : args) c = c == '\0' ? ' ' : c;
            out.push_back(args + ": " + readFile(scripts.path() + "/stdin." + std::to_string(k)));
        }
        return out;
    }
    void sidecar(const std::string& name, const std::string& content) {
        writeFile(scripts.path() + "/" + name, content);
    }
};

TEST_F(EncryptedCalls, CatchUpJoinsThenAppliesEntryByEntryIgnoringFailures) {
    const std::string log = R"({"commits":[)"
                            R"({"welcome":")" +
                            b64("W1") + R"(","commit":")" + b64("C1") +
                            R"("},)"
                            R"({"welcome":"not base64!","commit":")" +
                            b64("C2") +
                            R"("},)"
                            R"({"commit":")" +
                            b64("C3") +
                            R"(","welcome":""},)"
                            R"(null,{},{"welcome":null,"commit":"QQ"},)"
                            R"({"commit":")" +
                            b64("C4") + R"(","other":[1,{"x":2}]}],"more":true})";
    svc.on("GET", kLog, Answer{200, {}, log});
    sidecar("status.2", "1");  // the first commit is refused
    sidecar("err.2", "epoch mismatch");
    sidecar("status.3", "9");
    sidecar("out", "5\n");

    mcp::CatchUp(client(), Context().WithTimeout(std::chrono::seconds(10)), "t_1");

    const std::string D = device.path();
    EXPECT_EQ(operations(), (std::vector<std::string>{
                                "join-welcome " + D + " : W1",
                                "apply " + D + " t_1 : C1",
                                "apply " + D + " t_1 : C2",
                                "apply " + D + " t_1 : C3",
                                "apply " + D + " t_1 : C4",
                            }));
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/topics/t_1/commits?since=0");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sess-token");
    EXPECT_EQ(reqs[0].header("User-Agent"), "vyn-cli/0.3.7");
}

TEST_F(EncryptedCalls, CatchUpWithoutAUsableLogTouchesNothing) {
    const std::string entry = R"({"commit":")" + b64("C1") + R"("})";
    std::string huge = R"({"commits":[)" + entry + R"(,{"commit":")";
    huge += std::string(mcp::kCommitLogLimit, 'A') + "\"}]}";
    struct Case {
        const char* name;
        Answer answer;
    };
    const Case cases[] = {
        {"404", Answer{404, {}, R"({"error":"not_found"})"}},
        {"401", Answer{401, {}, R"({"error":"unauthorized"})"}},
        {"500", Answer{500, {}, "oops"}},
        {"empty answer", Answer{200, {}, ""}},
        {"not JSON", Answer{200, {}, "{\"commits\":[" + entry}},
        {"a list", Answer{200, {}, "[" + entry + "]"}},
        {"commits not a list", Answer{200, {}, R"({"commits":{"commit":"QzE="}})"}},
        {"an entry of the wrong kind", Answer{200, {}, R"({"commits":[)" + entry + R"(,5]})"}},
        {"a commit of the wrong kind, after a good one",
         Answer{200, {}, R"({"commits":[)" + entry + R"(,{"commit":7}]})"}},
        {"no commits", Answer{200, {}, R"({"other":[1]})"}},
        {"null commits", Answer{200, {}, R"({"commits":null})"}},
        {"empty commits", Answer{200, {}, R"({"commits":[]})"}},
        {"null", Answer{200, {}, "null"}},
        {"larger than 8 MiB", Answer{200, {}, huge}},
    };
    // Each case has a topic of its own: answers scripted for one path queue
    // up in order, so on a shared path every case would get the answer of
    // the case before it.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string topic = "t_case" + std::to_string(i);
        svc.on("GET", "/v1/topics/" + topic + "/commits", c.answer);
        EXPECT_NO_THROW(mcp::CatchUp(client(), Context().WithTimeout(std::chrono::seconds(20)), topic));
        EXPECT_TRUE(operations().empty());
        const auto reqs = svc.requests();
        ASSERT_EQ(reqs.size(), i + 1);
        EXPECT_EQ(reqs.back().target, "/v1/topics/" + topic + "/commits?since=0");
    }
}

TEST_F(EncryptedCalls, CatchUpReadsOnlyTheFirstValueWithinTheBound) {
    // What follows the log may run past the bound: the log is still applied.
    svc.on(
        "GET", kLog,
        Answer{200, {}, R"({"commits":[{"commit":")" + b64("C1") + "\"}]} " + std::string(mcp::kCommitLogLimit, ' ')});
    sidecar("out", "1\n");
    mcp::CatchUp(client(), Context().WithTimeout(std::chrono::seconds(20)), "t_1");
    EXPECT_EQ(operations(), (std::vector<std::string>{"apply " + device.path() + " t_1 : C1"}));
}

// An HTTPS service of its own for one answer that the scripted service
// cannot give: a commit log sent in chunks as it is made. The log is
// well-formed, but one entry carries an extra member so long that the
// document only closes after `total` bytes. The service counts what it got
// out and tells whether the client hung up before the end.
class StreamedLog {
public:
    StreamedLog(const std::string& dir, size_t total)
        : files_(testsupport::make_self_signed(dir)), https_(files_), total_(total) {
        https_.server().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/json", [this](size_t, httplib::DataSink& sink) { return next(sink); },
                [this](bool) {
                    std::lock_guard<std::mutex> lk(mu_);
                    over_ = true;
                    cv_.notify_all();
                });
        });
        https_.start();
    }
    ~StreamedLog() { https_.stop(); }

    std::string base() const { return "https://localhost:" + std::to_string(https_.port()); }
    const std::string& ca_file() const { return files_.cert; }

    // Waits until the answer has ended (sent whole or given up); false
    // when that takes longer than a minute.
    bool wait_over() {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [this] { return over_; });
    }
    size_t sent() const {
        std::lock_guard<std::mutex> lk(mu_);
        return sent_;
    }
    bool complete() const {
        std::lock_guard<std::mutex> lk(mu_);
        return complete_;
    }

private:
    // The next piece of the log: its head with one good entry, then filler
    // for the entry's extra member, then the tail that closes the document.
    bool next(httplib::DataSink& sink) {
        static const std::string head = R"({"commits":[{"commit":")" + b64("C1") + R"(","note":")";
        static const std::string tail = "\"}]}";
        static const std::string filler(64 * 1024, 'x');
        size_t at = sent();
        std::string_view piece;
        if (at == 0)
            piece = head;
        else if (at + tail.size() < total_)
            piece = std::string_view(filler).substr(0, std::min(filler.size(), total_ - tail.size() - at));
        else
            piece = tail;
        if (!sink.write(piece.data(), piece.size())) return false;
        std::lock_guard<std::mutex> lk(mu_);
        sent_ += piece.size();
        if (piece.data() == tail.data()) {
            complete_ = true;
            sink.done();
        }
        return true;
    }

    testsupport::CertFiles files_;
    testsupport::HttpsServer https_;
    size_t total_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    size_t sent_ = 0;
    bool complete_ = false;
    bool over_ = false;
};

TEST_F(EncryptedCalls, CatchUpStopsReadingAWellFormedLogAtTheBound) {
    // Eight times the bound: read whole, the log would parse and its entry
    // would be applied.
    const size_t total = 8 * mcp::kCommitLogLimit;
    testsupport::TempDir certs;
    StreamedLog log(certs.path(), total);
    EnvVar trust{"SSL_CERT_FILE", log.ca_file()};
    Client c = client();
    c.Base = log.base();

    EXPECT_NO_THROW(mcp::CatchUp(c, Context().WithTimeout(std::chrono::seconds(60)), "t_1"));
    ASSERT_TRUE(log.wait_over());
    EXPECT_TRUE(operations().empty());
    EXPECT_FALSE(log.complete());
    // The client took the bound and hung up; what went out beyond it is at
    // most what the connection's buffers held.
    EXPECT_GE(log.sent(), mcp::kCommitLogLimit);
    EXPECT_LT(log.sent(), total / 2) << log.sent() << " bytes went out";
}

TEST_F(EncryptedCalls, CatchUpTokenAndDeadline) {
    svc.on("GET", kLog, Answer{200, {}, R"({"commits":[]})", testsupport::kUntilReleased});
    Client c = client();
    c.SessionToken.clear();
    c.TopicKeys = std::map<std::string, std::string>{{"t_1", "topic-key"}};
    const auto start = mcp::Clock::now();
    EXPECT_NO_THROW(mcp::CatchUp(c, Context().WithTimeout(std::chrono::milliseconds(200)), "t_1"));
    EXPECT_LT(mcp::Clock::now() - start, std::chrono::seconds(20));
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer topic-key");
    EXPECT_TRUE(operations().empty());
}

// The deadline passes while the first entry is handled (the stand-in takes
// longer than the whole deadline): the catch-up stops there, and opening a
// body fails with the deadline instead of opening with a group that may be
// behind.
TEST_F(EncryptedCalls, CatchUpStopsOnceTheDeadlineHasPassed) {
    const auto span = std::chrono::milliseconds(3000);
    const std::string log = R"({"commits":[{"commit":")" + b64("c1") + R"("},{"commit":")" + b64("c2") +
                            R"("},{"commit":")" + b64("c3") + R"("}]})";
    svc.on("GET", kLog, Answer{200, {}, log});
    sidecar("sleep.1", std::to_string(span.count()));
    sidecar("out", "1\n");

    for (const bool opening : {false, true}) {
        SCOPED_TRACE(opening ? "open" : "catch-up");
        writeFile(scripts.path() + "/runs", "0");
        const Context ctx = Context().WithTimeout(span);
        try {
            if (opening) {
                mcp::internal::openMLSBody(client(), ctx, "t_1", "sealed");
                ADD_FAILURE() << "opened after the deadline";
            } else {
                mcp::CatchUp(client(), ctx, "t_1");
            }
        } catch (const mcp::ContextError& e) {
            EXPECT_TRUE(opening);
            EXPECT_TRUE(e.DeadlineExceeded());
        }
        const auto ops = operations();
        ASSERT_EQ(ops.size(), 1u);  // the first commit only; nothing opened
        EXPECT_EQ(ops[0].rfind("apply ", 0), 0u) << ops[0];
    }
}

TEST_F(EncryptedCalls, PublishMLSPostsTheCiphertextWithItsEpoch) {
    svc.on("POST", "/v1/topics/t_1/messages", Answer{201, {}, R"({"id":"m_9"})"});
    const std::string ct("\x00\x01mls\xff", 6);
    EXPECT_EQ(mcp::PublishMLS(client(), Context(), "t_1", "Hello <b>", 12, B(ct), "idem-1", "run-1",
                              "https://r.example/?a=1", ""),
              "m_9");
    EXPECT_EQ(mcp::PublishMLS(client(), Context(), "t_1", "", 0, B("x"), "", "", "", "pv"), "m_9");

    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/topics/t_1/messages");
    EXPECT_EQ(r.body, ct);
    EXPECT_EQ(r.header("Authorization"), "Bearer pub-token");
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("X-Vyn-Body-Type"), "mls");
    EXPECT_EQ(r.header("X-Vyn-Epoch"), "12");
    EXPECT_EQ(r.header("X-Vyn-Cipher-Suite"), "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519");
    EXPECT_EQ(r.header("X-Vyn-Title"), "Hello <b>");
    EXPECT_EQ(r.header("Idempotency-Key"), "idem-1");
    EXPECT_EQ(r.header("X-Vyn-Run-Id"), "run-1");
    EXPECT_EQ(r.header("X-Vyn-Return-Url"), "https://r.example/?a=1");
    EXPECT_FALSE(r.has_header("X-Vyn-Preview"));

    const auto& s = reqs[1];
    EXPECT_EQ(s.header("X-Vyn-Epoch"), "0");
    EXPECT_EQ(s.header("X-Vyn-Preview"), "pv");
    for (const char* h : {"X-Vyn-Title", "Idempotency-Key", "X-Vyn-Run-Id", "X-Vyn-Return-Url"})
        EXPECT_FALSE(s.has_header(h)) << h;
}

TEST_F(EncryptedCalls, PublishMLSFailures) {
    Client c = client();
    c.PublishToken.clear();
    EXPECT_EQ(failure([&] { mcp::PublishMLS(c, Context(), "t_1", "", 1, B("x"), "", "", "", ""); }),
              "no publish credential for topic: set VYN_AK / VYN_PUBLISH_KEY, or map it in VYN_KEYS");
    EXPECT_TRUE(svc.requests().empty());

    svc.on("POST", "/v1/topics/t_1/messages", Answer{409, {}, R"({"error":"epoch_stale"})"});
    try {
        mcp::PublishMLS(client(), Context(), "t_1", "", 1, B("x"), "", "", "", "");
        ADD_FAILURE() << "no error";
    } catch (const mcp::APIError& e) {
        EXPECT_EQ(e.Status, 409);
        EXPECT_EQ(e.Code, "epoch_stale");
    }
}

TEST_F(EncryptedCalls, OpeningABodyCatchesUpFirst) {
    svc.on("GET", kLog, Answer{200, {}, R"({"commits":[{"commit":")" + b64("C1") + "\"}]}"});
    sidecar("out.1", "4\n");
    sidecar("out.2", "plain <text>\n");
    const mcp::Body body =
        mcp::internal::openMLSBody(client(), Context().WithTimeout(std::chrono::seconds(10)), "t_1", "ciphertext");
    EXPECT_EQ(body.ContentType, "text/markdown; charset=utf-8");
    EXPECT_EQ(body.Data, "plain <text>\n");
    const std::string D = device.path();
    EXPECT_EQ(operations(), (std::vector<std::string>{"apply " + D + " t_1 : C1", "open " + D + " t_1 : ciphertext"}));
}

TEST_F(EncryptedCalls, OpeningABodyFailsWithTheBridgesWords) {
    // The log is unavailable; an empty plaintext is still a body.
    sidecar("out", "");
    EXPECT_EQ(mcp::internal::openMLSBody(client(), Context(), "t_1", "ct").Data, "");

    sidecar("status", "1");
    sidecar("err", "no such group\n");
    try {
        mcp::internal::openMLSBody(client(), Context(), "t_1", "secret ciphertext");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "encrypted body (crypto_mode e2e_mls); no such group");
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_EQ(failure([&] { nested->rethrow_nested(); }), "no such group");
    }
}

// The real engine: a device that knows nothing of the group joins from the
// log's Welcome, skips what it has already seen on the next catch-up, and
// follows a later commit.
TEST_F(EncryptedCalls, CatchUpWithTheEngine) {
    testsupport::TempDir root;
    const std::string A = root.path() + "/a", Bd = root.path() + "/b", C = root.path() + "/c";
    const std::string T = "t_1";
    mlshelper::Init(A, "alice");
    mlshelper::Init(Bd, "bob");
    mlshelper::Init(C, "carol");
    mlshelper::CreateGroup(A, T);
    const auto toB = mlshelper::AddMember(A, T, mlshelper::KeyPackage(Bd));

    std::string entries =
        R"({"welcome":")" + mcp::Base64Encode(toB.Welcome) + R"(","commit":")" + mcp::Base64Encode(toB.Commit) + "\"}";
    std::string log = R"({"commits":[)" + entries + "]}";
    svc.on("GET", kLog, [&](const testsupport::SeenRequest&) { return Answer{200, {}, log}; });
    mlsDir.set(Bd);
    mcp::CatchUp(client(), Context(), T);
    EXPECT_EQ(mlshelper::Epoch(Bd, T), 1);

    const auto toC = mlshelper::AddMember(A, T, mlshelper::KeyPackage(C));
    entries +=
        R"(,{"welcome":")" + mcp::Base64Encode(toC.Welcome) + R"(","commit":")" + mcp::Base64Encode(toC.Commit) + "\"}";
    log = R"({"commits":[)" + entries + "]}";
    mcp::CatchUp(client(), Context(), T);
    EXPECT_EQ(mlshelper::Epoch(Bd, T), 2);

    // A message of the new epoch opens on B.
    mlsDir.set(A);
    const auto sealed = mlshelper::Seal(T, B("after catch-up"));
    EXPECT_EQ(sealed.Epoch, 2);
    mlsDir.set(Bd);
    EXPECT_EQ(mcp::internal::openMLSBody(client(), Context(), T, S(sealed.Ciphertext)).Data, "after catch-up");
    // A body of another group cannot be opened.
    EXPECT_EQ(failure([&] { mcp::internal::openMLSBody(client(), Context(), "t_2", S(sealed.Ciphertext)); }),
              "encrypted body (crypto_mode e2e_mls); cannot decrypt: this device is not in the group, or its "
              "local state is behind the topic");
}

TEST(Base64, StandardPaddedOnly) {
    const std::pair<std::string, std::string> pairs[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [raw, text] : pairs) {
        EXPECT_EQ(mcp::Base64Encode(B(raw)), text);
        const auto back = mcp::Base64Decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(S(*back), raw);
    }
    for (const char* bad :
         {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v\n", " Zm9v", "Zm=v", "Zm9v===="}) {
        EXPECT_FALSE(mcp::Base64Decode(bad)) << bad;
    }
}

}  // namespace
