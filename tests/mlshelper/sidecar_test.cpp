// The sidecar runner and operations against a scripted stand-in program that
// records what it was given.
#include <gtest/gtest.h>
#include <signal.h>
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

#include "internal/mlshelper/sidecar.h"
#include "tests/support/env_var.h"
#include "tests/support/run_cli.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using mlshelper::Bytes;
using mlshelper::ByteView;

// The scripted program that the fixture runs as the sidecar; it follows control files in the
// script folder and writes down what it received.
const std::string kFake = std::string(VYN_TEST_BINARY_DIR) + "/fake_sidecar";

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(ByteView v) { return std::string(v.begin(), v.end()); }

using testsupport::TempDir;

// Sets an environment variable for one test and puts the old value back.
using testsupport::EnvVar;

// Each test gets a fresh script folder and runs the stand-in as the sidecar.
class Sidecar : public ::testing::Test {
protected:
    // Member order matters: dir is built before the EnvVars that read its path, and members are
    // destroyed in reverse, so both variables are put back before the folder goes away.
    TempDir dir;
    EnvVar scripts{"VYN_FAKE_SIDECAR_DIR", dir.path()};
    EnvVar binary{"VYN_MLS_BIN", kFake};

    // Writes a control file for the scripted program. Tests use plain names (out, err, status,
    // signal, noread) and names suffixed with a run number, such as out.1 and status.2.
    void script(const std::string& name, const std::string& content) {
        std::ofstream(fs::path(dir.path()) / name, std::ios::binary) << content;
    }
    // Reads a file the program wrote: nullopt when it is absent, otherwise its full content
    // including NUL bytes.
    std::optional<std::string> record(const std::string& name) const {
        std::ifstream in(fs::path(dir.path()) / name, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Number of runs so far; a missing file reads as "0", and atoi also gives 0 for text that is
    // not a number.
    int runs() const { return std::atoi(record("runs").value_or("0").c_str()); }
    // The args file ends each argument with a NUL, so "seal\0D\0T\0" splits into {"seal", D, T};
    // bytes after the last NUL are dropped.
    std::vector<std::string> args(int run) const {
        std::vector<std::string> out;
        std::string all = record("args." + std::to_string(run)).value_or("");
        for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(all.substr(start, end - start));
        return out;
    }
    std::string input(int run) const { return record("stdin." + std::to_string(run)).value_or("<none>"); }
};

// Returns the what() text of any std::exception, or "<no error>" so that a call which wrongly
// succeeds shows up as a text mismatch.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Operands with blanks and shell syntax must reach the sidecar unchanged.
const std::string D = "/tmp/dev dir;$(echo x)";
const std::string T = "t_topic 'q' *";

// One expected invocation: the arguments after the program name, the standard input it must
// receive, and the standard output scripted for it.
struct Run {
    std::vector<std::string> args;
    std::string input;
    std::string out;  // what the stand-in answers on standard output
};

struct OpCase {
    const char* name;
    // Runs the operation and turns its result into a string that can be compared.
    std::function<std::string()> call;  // the result in a comparable form
    std::vector<Run> runs;
    std::string result;
};

// Joins the three parts with "|", so an empty Tree shows as a trailing "|".
std::string show(const mlshelper::AddResult& r) { return S(r.Commit) + "|" + S(r.Welcome) + "|" + S(r.Tree); }

TEST_F(Sidecar, OperationsArgumentsInputAndResults) {
    using namespace mlshelper;
    // body carries a NUL, a blank and a newline, and key starts with 0x00 0xFF, to show input
    // bytes reach the program unchanged.
    const Bytes body = B("hello\0 \n"s), msg = B("\x01msg"s), welcome = B("WELCOME"), commit = B("C\n"),
                kp = B("KP"), key = B("\x00\xFFkey"s), tree = B("TREE");
    // Seal makes two runs, seal then epoch, and takes its epoch from the second run's output.
    // Open, key-package and remove return the output bytes untouched, blanks included, while
    // join-welcome and join trim surrounding whitespace. Create ignores its output, add reads
    // three frames and ignores trailing bytes, and join sends an empty frame, the welcome and the
    // tree as three frames.
    const std::vector<OpCase> cases = {
        {"seal", [&] { auto r = sidecarSeal(D, T, body); return S(r.Ciphertext) + "@" + std::to_string(r.Epoch); },
         {{{"seal", D, T}, "hello\0 \n"s, " \0ct\n"s}, {{"epoch", D, T}, "", " 7\n"}},
         " \0ct\n@7"s},
        {"open", [&] { return S(sidecarOpen(D, T, msg)); }, {{{"open", D, T}, "\x01msg", " plain \n"}}, " plain \n"},
        {"join-welcome", [&] { return sidecarJoinWelcome(D, welcome); },
         {{{"join-welcome", D}, "WELCOME", "\t t_group \r\n"}}, "t_group"},
        {"apply", [&] { return std::to_string(sidecarApply(D, T, commit)); }, {{{"apply", D, T}, "C\n", "42\n"}}, "42"},
        {"epoch", [&] { return std::to_string(sidecarEpoch(D, T)); }, {{{"epoch", D, T}, "", "-3"}}, "-3"},
        {"key-package", [&] { return S(sidecarKeyPackage(D)); }, {{{"key-package", D}, "", "\nKP \n"}}, "\nKP \n"},
        {"create", [&] { sidecarCreateGroup(D, T); return std::string("ok"); },
         {{{"create", D, T}, "", "not a number at all"}}, "ok"},
        {"add", [&] { return show(sidecarAddMember(D, T, kp)); },
         {{{"add", D, T}, "KP", "\0\0\0\1c\0\0\0\2ww\0\0\0\0trailing"s}}, "c|ww|"},
        {"remove", [&] { return S(sidecarRemoveMember(D, T, key)); },
         {{{"remove", D, T}, "\x00\xFFkey"s, " commit\n"}}, " commit\n"},
        {"join", [&] { return sidecarJoin(D, welcome, tree); },
         {{{"join", D}, "\0\0\0\0\0\0\0\7WELCOME\0\0\0\4TREE"s, " t_joined\n"}}, "t_joined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, so out files and the runs count of the previous row do not
        // carry over.
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        // out.N is the output scripted for run N, numbered from 1.
        for (size_t i = 0; i < c.runs.size(); ++i) script("out." + std::to_string(i + 1), c.runs[i].out);
        // Standard error of a successful run is ignored.
        script("err", "some noise\n");

        EXPECT_EQ(c.call(), c.result);
        // ASSERT stops the whole test, since the per-run checks below need the right number of
        // runs.
        ASSERT_EQ(runs(), static_cast<int>(c.runs.size()));
        for (size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(args(static_cast<int>(i + 1)), c.runs[i].args) << "run " << i + 1;
            EXPECT_EQ(input(static_cast<int>(i + 1)), c.runs[i].input) << "run " << i + 1;
        }
    }
}

struct NumberCase {
    std::string out;
    // epoch holds the expected number, or nullopt when the call must fail.
    std::optional<int64_t> epoch;  // nullopt: the operation's own message
};

// Accepted: surrounding ASCII and Unicode blanks, a leading + or -, and the whole int64 range.
// Refused: trailing letters, inner blanks, a hex prefix, empty output, a lone sign, and values one
// past either end. A refusal's message is just "vyn-mls epoch".
TEST_F(Sidecar, EpochNumbers) {
    const std::vector<NumberCase> cases = {
        {"42\n", 42},
        {"42a", std::nullopt},
        {" \t\r\n 12 \r\n", 12},
        {"\xC2\xA0" "5\xE3\x80\x80", 5},  // Unicode blanks around the digits
        {"-7", -7},
        {"+7", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"4 2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("output \"" + c.out + "\"");
        // The plain "out" file scripts the single epoch run of each row.
        script("out", c.out);
        if (c.epoch) {
            EXPECT_EQ(mlshelper::sidecarEpoch(D, T), *c.epoch);
        } else {
            EXPECT_EQ(errorOf([] { (void)mlshelper::sidecarEpoch(D, T); }), "vyn-mls epoch");
        }
    }
}

TEST_F(Sidecar, EachOperationNamesItsBadNumber) {
    script("out", "42a");
    // Both runs of seal read the same "42a"; seal's own output is taken as ciphertext, so the
    // failure comes from its epoch run and names epoch, not seal.
    EXPECT_EQ(errorOf([] { (void)mlshelper::sidecarApply(D, T, B("c")); }), "vyn-mls apply");
    EXPECT_EQ(errorOf([] { (void)mlshelper::sidecarSeal(D, T, B("p")); }), "vyn-mls epoch");
}

TEST_F(Sidecar, AddNeedsThreeFrames) {
    // Two frames, no output at all, and a third frame claiming 5 bytes with only 2 present must
    // each give the same error.
    for (const std::string& out : {"\0\0\0\1c\0\0\0\1w"s, ""s, "\0\0\0\1c\0\0\0\1w\0\0\0\5tr"s}) {
        script("out", out);
        EXPECT_EQ(errorOf([] { (void)mlshelper::sidecarAddMember(D, T, B("kp")); }), "vyn-mls add: bad output");
    }
}

struct FailureCase {
    const char* name;
    // Control files to write before the run, as name and content.
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
};

// A failed run reports its trimmed standard error when that is not blank, otherwise "exit status
// N" or "signal N"; standard output of a failed run is ignored.
TEST_F(Sidecar, FailureTexts) {
    const std::vector<FailureCase> cases = {
        {"status 1, a word between blanks", {{"status", "1"}, {"err", "  oops \n"}, {"out", "ignored"}}, "oops"},
        {"status 1, nothing on stderr", {{"status", "1"}}, "exit status 1"},
        {"status 3, only blanks on stderr", {{"status", "3"}, {"err", " \n\t"}}, "exit status 3"},
        {"killed by a signal", {{"signal", "9"}}, "signal 9"},
        {"killed by a signal after a message", {{"signal", "9"}, {"err", "dying\n"}}, "dying"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        for (const auto& [name, content] : c.files) script(name, content);
        // One argument and empty input; only the failure text matters here.
        EXPECT_EQ(errorOf([] { (void)mlshelper::run({"x"}, {}); }), c.error);
    }
}

// A failing first run stops seal before the epoch run, so only one run is counted.
TEST_F(Sidecar, SealStopsAtEitherFailingRun) {
    script("status.1", "1");
    script("err.1", "seal broke\n");
    EXPECT_EQ(errorOf([] { (void)mlshelper::sidecarSeal(D, T, B("p")); }), "seal broke");
    EXPECT_EQ(runs(), 1);

    // Removes the counter and the first run's files, so the next call counts from 1 again and its
    // first run succeeds, leaving run 2 to fail.
    fs::remove(fs::path(dir.path()) / "runs");
    fs::remove(fs::path(dir.path()) / "status.1");
    fs::remove(fs::path(dir.path()) / "err.1");
    script("status.2", "1");
    script("err.2", "epoch broke");
    EXPECT_EQ(errorOf([] { (void)mlshelper::sidecarSeal(D, T, B("p")); }), "epoch broke");
    EXPECT_EQ(runs(), 2);
}

TEST_F(Sidecar, MissingExecutable) {
    const std::string missing = dir.path() + "/no-such-sidecar";
    EnvVar bin("VYN_MLS_BIN", missing);
    const std::string err = errorOf([] { (void)mlshelper::sidecarEpoch(D, T); });
    // The error text must contain the full path that could not be run.
    EXPECT_NE(err.find(missing), std::string::npos) << err;
}

// bin() trims whitespace from VYN_MLS_BIN and falls back to "vyn-mls" when the variable has no
// value, is empty, or holds only blanks.
TEST_F(Sidecar, BinaryName) {
    struct Case {
        std::optional<std::string> env;
        std::string bin;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "vyn-mls"},
                                           {"", "vyn-mls"},
                                           {" \t\n ", "vyn-mls"},
                                           {"  /opt/x/vyn-mls2 \n", "/opt/x/vyn-mls2"}}) {
        EnvVar bin("VYN_MLS_BIN", c.env);
        EXPECT_EQ(mlshelper::bin(), c.bin);
    }
}

// A blank VYN_MLS_BIN runs "vyn-mls" from PATH.
TEST_F(Sidecar, BlankBinaryRunsVynMlsFromPath) {
    TempDir pathDir;
    EnvVar bin("VYN_MLS_BIN", " \t ");
    // PATH names only an empty folder, so the lookup of "vyn-mls" must fail with this exact text.
    EnvVar path("PATH", pathDir.path());
    EXPECT_EQ(errorOf([] { (void)mlshelper::run({"x"}, {}); }),
              "exec \"vyn-mls\": executable file not found in PATH");

    // A link named vyn-mls to the scripted program lets the same PATH lookup succeed.
    fs::create_symlink(kFake, fs::path(pathDir.path()) / "vyn-mls");
    script("out", "5\n");
    EXPECT_EQ(mlshelper::sidecarEpoch(D, T), 5);
    EXPECT_EQ(args(1), (std::vector<std::string>{"epoch", D, T}));
}

// The stand-in writes 1 MiB to each output before it reads its 1 MiB of
// input: a runner that feeds and collects one after the other stalls here.
TEST_F(Sidecar, LargeOutputsBeforeReadingInputDoNotStall) {
    // The three 1 MiB buffers use different byte patterns, so mixed-up or misplaced data shows as
    // a mismatch.
    std::string out(1 << 20, '\0'), err(1 << 20, '\0');
    Bytes in(1 << 20);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(i * 7);
        err[i] = static_cast<char>('a' + i % 26);
        in[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    script("out", out);
    script("err", err);
    ::alarm(60);  // a stall ends the test program instead of hanging it
    const Bytes got = mlshelper::run({"big"}, in);
    ::alarm(0);
    // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failure from printing the megabyte-long
    // strings.
    EXPECT_TRUE(S(got) == out) << "standard output differs, " << got.size() << " bytes";
    EXPECT_TRUE(input(1) == S(in)) << "standard input differs";
}

// A child that exits without reading its input must not take us down with
// SIGPIPE, and the runner leaves the signal state as it found it.
TEST_F(Sidecar, ChildThatDoesNotReadItsInput) {
    // The noread control file makes the program exit without reading input, while 1 MiB of input
    // keeps the runner writing to it.
    script("noread", "");
    script("out", "done");
    const Bytes in(1 << 20, 'x');
    EXPECT_EQ(S(mlshelper::run({"x"}, in)), "done");

    sigset_t pending, mask;
    // After the run, no SIGPIPE may be left pending, nor may SIGPIPE be left in this thread's
    // blocked mask.
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}

}  // namespace
