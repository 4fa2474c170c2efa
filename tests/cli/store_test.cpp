/*
 * Tests the session store. The file store from DefaultStore writes one JSON line under the XDG
 * state directory with owner-only modes and reads it back with strict checks. Multi layers a
 * secure slot over a file slot. Helpers compare API bases, stamp a base onto a stored session, and
 * recognise the not-found failure even when wrapped. MemorySlot and RecordingStore fakes let Multi
 * and stampAPIBase run without the disk.
 */
#include "internal/cli/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <functional>

#include "tests/cli/test_util.h"

namespace {

namespace fs = std::filesystem;

// Runs f and returns the message of any std::exception it throws, or "" when it returns; a thrown
// empty message therefore looks like success.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Returns the permission bits including setuid, setgid and sticky (mask 07777), or 0 when stat
// fails, so a missing path never matches an expected mode.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Lists names in dir that start with ".session-", the prefix these tests treat as a save's
// temporary file. The error_code overload makes a missing directory give an empty list instead of
// throwing.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".session-", 0) == 0) found.push_back(name);
    }
    return found;
}

// A session store in a scratch state directory.
class SessionFile : public ::testing::Test {
protected:
    // XDG_STATE_HOME is pointed into the scratch directory before DefaultStore is called, so the
    // store's files land there.
    void SetUp() override {
        env.set("XDG_STATE_HOME", dir.path() + "/state");
        store = cli::DefaultStore();
    }
    std::string path() const { return dir.path() + "/state/vyn/session"; }
    std::string vynDir() const { return dir.path() + "/state/vyn"; }

    testutil::EnvGuard env;
    testutil::ScratchDir dir;
    std::shared_ptr<cli::Store> store;
};

// XDG_STATE_HOME is trimmed and a trailing slash dropped ("x/" gives x/vyn/session). A blank value
// counts as unset and falls back to HOME's .local/state, and a blank or missing HOME gives a
// relative path.
TEST_F(SessionFile, PathFollowsXDGThenHome) {
    EXPECT_EQ(cli::SessionPath(), path());
    env.set("XDG_STATE_HOME", "  " + dir.path() + "/x/  ");
    EXPECT_EQ(cli::SessionPath(), dir.path() + "/x/vyn/session");
    env.set("XDG_STATE_HOME", " ");
    env.set("HOME", dir.path() + "/home");
    EXPECT_EQ(cli::SessionPath(), dir.path() + "/home/.local/state/vyn/session");
    env.unset("XDG_STATE_HOME");
    env.set("HOME", "  ");
    EXPECT_EQ(cli::SessionPath(), ".local/state/vyn/session");
    env.unset("HOME");
    EXPECT_EQ(cli::SessionPath(), ".local/state/vyn/session");
}

// Save writes the session untrimmed but trims the base, escapes HTML characters, and ends the line
// with a newline. It returns "file" as the slot used. Load trims the session it reads back.
TEST_F(SessionFile, SaveWritesOneJSONLineThatLoadReadsBack) {
    EXPECT_EQ(store->Save("  vyn_sess_A  ", " https://h.example/a<b>&c "), "file");
    EXPECT_EQ(testutil::readFile(path()),
              "{\"session\":\"  vyn_sess_A  \",\"api_base\":\"https://h.example/a\\u003cb\\u003e\\u0026c\"}\n");
    const cli::Stored s = store->Load();
    EXPECT_EQ(s.Session, "vyn_sess_A");
    EXPECT_EQ(s.Source, "file");
    EXPECT_EQ(s.APIBase, "https://h.example/a<b>&c");

    // A blank base leaves api_base out of the file entirely, and Load then reports an empty base.
    EXPECT_EQ(store->Save("vyn_sess_B", "  "), "file");
    EXPECT_EQ(testutil::readFile(path()), "{\"session\":\"vyn_sess_B\"}\n");
    EXPECT_EQ(store->Load().APIBase, "");

    // The file ends with mode 0600 and its directory 0700, with no temporary file left over.
    EXPECT_EQ(modeOf(path()), 0600u);
    EXPECT_EQ(modeOf(vynDir()), 0700u);
    EXPECT_TRUE(leftovers(vynDir()).empty());
}

// Wider modes already present on the directory and the file are narrowed by Save, not only set
// when they are created.
TEST_F(SessionFile, SaveTightensAWiderDirectory) {
    fs::create_directories(vynDir());
    ::chmod(vynDir().c_str(), 0755);
    testutil::writeFile(path(), "{\"session\":\"old\"}\n");
    ::chmod(path().c_str(), 0644);
    store->Save("new", "");
    EXPECT_EQ(modeOf(vynDir()), 0700u);
    EXPECT_EQ(modeOf(path()), 0600u);
    EXPECT_EQ(store->Load().Session, "new");
}

TEST_F(SessionFile, EmptySessionIsRefusedAndTheFileUntouched) {
    store->Save("keep", "https://h");
    const std::string before = testutil::readFile(path());
    // A blank session is refused before anything is written, so the earlier file stays
    // byte-for-byte the same.
    EXPECT_EQ(failureOf([&] { store->Save(" \t ", "https://other"); }), "empty session");
    EXPECT_EQ(testutil::readFile(path()), before);
}

// A directory at the session path makes the final replace fail. The error must not echo the token,
// the temporary file must be gone, and the directory must remain.
TEST_F(SessionFile, AFailedReplaceLeavesNoTemporaryFile) {
    // The session path is a directory that cannot be replaced by a file.
    fs::create_directories(path() + "/occupied");
    const std::string failure = failureOf([&] { store->Save("vyn_sess_SECRET", ""); });
    EXPECT_NE(failure, "");
    EXPECT_EQ(failure.find("SECRET"), std::string::npos) << failure;
    EXPECT_TRUE(leftovers(vynDir()).empty());
    EXPECT_TRUE(fs::is_directory(path() + "/occupied"));
}

// A missing file, a blank, missing or null session and a null document are not-found. An empty or
// blank file, non-JSON, cut-off JSON, an array, or a session or base of the wrong type are
// failures. No error may contain the token text. Session and base are trimmed, and the base keeps
// its trailing slash.
TEST_F(SessionFile, LoadStates) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no file
        std::string session, base;        // on success
        bool notFound;
        bool failure;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "", "", true, false},
        {"session and base", R"({"session":" s ","api_base":" https://b/ ","extra":[1]})", "s", "https://b/", false,
         false},
        {"escaped", R"({"session":"a\u003cb"})", "a<b", "", false, false},
        {"blank session", R"({"session":"   "})", "", "", true, false},
        {"no session member", R"({"api_base":"https://b"})", "", "", true, false},
        {"null session", R"({"session":null})", "", "", true, false},
        {"null document", "null", "", "", true, false},
        {"empty file", "", "", "", false, true},
        {"blank file", " \n", "", "", false, true},
        {"not JSON", "vyn_sess_SECRET", "", "", false, true},
        {"cut off", R"({"session":"vyn_sess_SECRET)", "", "", false, true},
        {"array", R"(["vyn_sess_SECRET"])", "", "", false, true},
        {"number session", R"({"session":42})", "", "", false, true},
        {"object base", R"({"session":"s","api_base":{}})", "", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The error_code overload keeps a case with no file from throwing here.
        fs::remove(path(), ec);
        if (c.file) testutil::writeFile(path(), *c.file);
        try {
            const cli::Stored s = store->Load();
            EXPECT_FALSE(c.notFound || c.failure);
            EXPECT_EQ(s.Session, c.session);
            EXPECT_EQ(s.APIBase, c.base);
            EXPECT_EQ(s.Source, "file");
        } catch (const std::exception& e) {
            // IsNotFound must give the same answer for the caught reference and for the
            // exception_ptr form.
            EXPECT_EQ(cli::IsNotFound(e), c.notFound) << e.what();
            EXPECT_EQ(cli::IsNotFound(std::current_exception()), c.notFound);
            EXPECT_TRUE(c.notFound || c.failure) << e.what();
            if (c.notFound) {
                EXPECT_STREQ(e.what(), "session not found");
            }
            EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
        }
    }
}

// A directory where the file should be is a read failure naming the path, not a missing session.
TEST_F(SessionFile, UnreadableFileIsAFailureNotAMissingSession) {
    fs::create_directories(path());  // a directory where the file should be
    std::exception_ptr p;
    try {
        store->Load();
    } catch (...) {
        p = std::current_exception();
    }
    ASSERT_TRUE(p);
    EXPECT_FALSE(cli::IsNotFound(p));
    EXPECT_EQ(cli::FailureMessage(p), "read " + path() + ": is a directory");
}

// Load reads only a regular file, following a symlink to one, up to kMaxSessionFile bytes. Parse
// failures name the file and append the hint for replacing it.
TEST_F(SessionFile, OnlyASmallRegularFileIsReadAndABrokenOneIsNamed) {
    const std::string hint = " (run vyn-cli auth login to replace it, or delete the file)";
    // The fixed parts {"session":"s","pad":""} take 24 characters, so the padding makes the text
    // exactly kMaxSessionFile bytes long; one more byte crosses the limit.
    const std::string atLimit = "{\"session\":\"s\",\"pad\":\"" +
                                std::string(cli::kMaxSessionFile - 24, 'x') + "\"}";
    ASSERT_EQ(atLimit.size(), cli::kMaxSessionFile);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // puts something at the session path
        std::string failure;                           // "" when the session loads
    };
    const Case cases[] = {
        {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         "read " + path() + ": not a regular file"},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "read " + path() + ": not a regular file"},
        {"directory", [](const std::string& p) { fs::create_directory(p); }, "read " + path() + ": is a directory"},
        {"one byte over the limit", [&](const std::string& p) { testutil::writeFile(p, atLimit + " "); },
         "read " + path() + ": larger than 65536 bytes"},
        {"at the limit", [&](const std::string& p) { testutil::writeFile(p, atLimit); }, ""},
        {"link to a session file",
         [&](const std::string& p) {
             // The symlink target lies outside the state directory, and Load still follows it.
             testutil::writeFile(dir.path() + "/elsewhere", "{\"session\":\"s\"}\n");
             fs::create_symlink(dir.path() + "/elsewhere", p);
         },
         ""},
        {"corrupt JSON", [](const std::string& p) { testutil::writeFile(p, "{\"session\": vyn_sess_SECRET}"); },
         "session file " + path() + ": invalid JSON: syntax error at byte 13" + hint},
        {"not an object", [](const std::string& p) { testutil::writeFile(p, "[\"vyn_sess_SECRET\"]"); },
         "session file " + path() + ": not a JSON object" + hint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh, empty state directory, so a FIFO, link or directory from
        // the previous case cannot interfere.
        fs::remove_all(vynDir());
        fs::create_directories(vynDir());
        c.make(path());
        std::exception_ptr failure;
        try {
            EXPECT_EQ(store->Load().Session, "s");
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(failure ? cli::FailureMessage(failure) : "", c.failure);
        if (failure) {
            EXPECT_FALSE(cli::IsNotFound(failure));
        }
    }
}

// Delete removes the file, a second Delete with nothing there does not throw, and Load then
// reports not-found.
TEST_F(SessionFile, DeleteRemovesTheFileAndToleratesNone) {
    store->Save("s", "");
    store->Delete();
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_NO_THROW(store->Delete());
    EXPECT_TRUE(cli::IsNotFound([&] {
        try {
            store->Load();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    }()));
}

// A slot in memory that can be told to fail.
struct MemorySlot : cli::BlobStore {
    std::optional<std::string> text;
    bool failLoad = false, failSave = false, failDelete = false;
    int deletes = 0;
    void Delete() override {
        ++deletes;
        if (failDelete) throw std::runtime_error("slot delete failed");
        text.reset();
    }
    std::string Load() override {
        if (failLoad) throw std::runtime_error("slot load failed");
        if (!text) throw cli::ErrSessionNotFound;
        return *text;
    }
    void Save(const std::string& t) override {
        if (failSave) throw std::runtime_error("slot save failed");
        text = t;
    }
};

// Save goes to the keychain slot first and deletes the file copy. Load prefers the keychain but
// passes over a slot whose text does not read or whose load throws. A failed keychain save falls
// back to the file, and Delete tries both slots, then reports the failure.
TEST(Multi, PrefersTheSecureSlotAndFallsBackToTheFile) {
    auto keychain = std::make_shared<MemorySlot>();
    auto file = std::make_shared<MemorySlot>();
    cli::Multi m;
    m.Keychain = keychain;
    m.File = file;

    file->text = R"({"session":"f"})";
    EXPECT_EQ(m.Save("k", "https://b"), "keychain");
    EXPECT_FALSE(file->text);  // the file copy goes
    EXPECT_EQ(m.Load().Source, "keychain");

    keychain->text = "garbage";
    file->text = R"({"session":"f"})";
    EXPECT_EQ(m.Load().Source, "file");  // an unreadable secure slot is passed over
    keychain->failLoad = true;
    EXPECT_EQ(m.Load().Session, "f");

    keychain->failSave = true;
    EXPECT_EQ(m.Save("s2", ""), "file");
    EXPECT_EQ(*file->text, "{\"session\":\"s2\"}\n");

    keychain->failDelete = true;
    file->failDelete = true;
    EXPECT_EQ(failureOf([&] { m.Delete(); }), "slot delete failed");
    EXPECT_EQ(keychain->deletes, 1);  // both slots are always tried
    EXPECT_EQ(file->deletes, 2);      // (the first came with the save to the secure slot)

    // A Multi with no slots: Load is not-found and Save reports no store. A blank session is
    // rejected before that check, and Delete does nothing.
    cli::Multi none;
    EXPECT_EQ(failureOf([&] { none.Load(); }), "session not found");
    EXPECT_EQ(failureOf([&] { none.Save("s", ""); }), "no session store");
    EXPECT_EQ(failureOf([&] { none.Save(" ", ""); }), "empty session");
    EXPECT_NO_THROW(none.Delete());
}

// The bases compare in canonical form: scheme and host lower-cased, surrounding blanks and one
// trailing slash dropped, userinfo, query and fragment ignored. A doubled slash, another scheme,
// an explicit default port, a missing or non-https scheme, or a bad percent escape make them
// differ. A blank stored base matches anything, but a blank current base matches only a blank
// stored one.
TEST(APIBase, CanonicalFormsDecideWhetherASessionBelongs) {
    struct Case {
        std::string stored, current;
        bool same;
    };
    const Case cases[] = {
        {"HTTPS://API.Example.COM/", "https://api.example.com", true},
        {"https://api.example.com:8443/v1/", "https://API.example.com:8443/v1", true},
        {"https://api.example.com//", "https://api.example.com", false},
        {"https://api.example.com//", "https://api.example.com/", false},
        {"http://api.example.com", "https://api.example.com", false},
        {"https://api.example.com:443", "https://api.example.com", false},
        {"https://u@api.example.com/?q#f", "https://api.example.com", true},
        {"", "https://anything", true},
        {"   ", "", true},
        {"https://api.example.com", "  ", false},
        {"api.example.com", "https://api.example.com", false},
        {"ftp://api.example.com", "ftp://api.example.com", false},
        {"https://api.example.com/%zz", "https://api.example.com/%zz", false},
        {" https://api.example.com ", "https://api.example.com", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::sameAPIBase(c.stored, c.current), c.same) << c.stored << " vs " << c.current;
        // APIBaseMismatch returns an error exactly when sameAPIBase reports the bases differ.
        EXPECT_EQ(cli::APIBaseMismatch(c.stored, c.current).has_value(), !c.same);
    }
    EXPECT_EQ(cli::canonicalAPIBase("HTTPS://Host:1/a/"), "https://host:1/a");
    // A base with an empty host has no canonical form.
    EXPECT_FALSE(cli::canonicalAPIBase("https:///x"));
}

TEST(APIBase, MismatchTellsHowToLogOut) {
    // The message names the stored base trimmed and tells the user to log out with that base set;
    // the error exits with status 1.
    const auto e = cli::APIBaseMismatch(" https://dev.example ", "https://prod.example");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Exit, 1);
    EXPECT_EQ(e->String(),
              "{\"error\":\"api_base_mismatch\",\"mode\":\"stored\",\"message\":\"stored session was minted by "
              "https://dev.example, not this API base \xe2\x80\x94 run VYN_API_BASE=https://dev.example vyn-cli auth "
              "logout to clear it\"}");
}

// A Store fake that records every Save before optionally failing, and whose Load always reports
// not-found.
struct RecordingStore : cli::Store {
    std::vector<std::pair<std::string, std::string>> saves;
    bool fail = false;
    void Delete() override {}
    cli::Stored Load() override { throw cli::ErrSessionNotFound; }
    std::string Save(const std::string& s, const std::string& b) override {
        saves.emplace_back(s, b);
        if (fail) throw std::runtime_error("disk full");
        return "file";
    }
};

// A base is saved only when the session is non-blank, no base was stored and the current base is
// non-blank. The session and current base are passed as given, untrimmed. A failing Save and a
// null store are both tolerated without throwing.
TEST(APIBase, StampRecordsTheBaseOnlyForSessionsSavedWithoutOne) {
    struct Case {
        std::string session, stored, current;
        bool saved;
    };
    const Case cases[] = {
        {" s ", "", " https://b ", true}, {"s", "https://a", "https://b", false},
        {"  ", "", "https://b", false},   {"s", "", "  ", false},
    };
    for (const auto& c : cases) {
        RecordingStore st;
        cli::stampAPIBase(&st, c.session, c.stored, c.current);
        ASSERT_EQ(st.saves.size(), c.saved ? 1u : 0u) << c.session << "|" << c.stored << "|" << c.current;
        if (c.saved) {
            EXPECT_EQ(st.saves[0].first, c.session);  // untrimmed
            EXPECT_EQ(st.saves[0].second, c.current);
        }
    }
    RecordingStore failing;
    failing.fail = true;
    EXPECT_NO_THROW(cli::stampAPIBase(&failing, "s", "", "https://b"));
    EXPECT_NO_THROW(cli::stampAPIBase(nullptr, "s", "", "https://b"));
}

// IsNotFound follows std::throw_with_nested wrapping for both a reference and an exception_ptr. It
// recognises the ErrSessionNotFound sentinel rather than its text, so a runtime_error carrying the
// same message is not taken for it.
TEST(IsNotFound, SeesThroughWrapping) {
    std::exception_ptr p;
    try {
        try {
            throw cli::ErrSessionNotFound;
        } catch (const std::exception& e) {
            std::throw_with_nested(std::runtime_error(std::string("load: ") + e.what()));
        }
    } catch (const std::exception& e) {
        EXPECT_TRUE(cli::IsNotFound(e));
        p = std::current_exception();
    }
    EXPECT_TRUE(cli::IsNotFound(p));
    EXPECT_FALSE(cli::IsNotFound(std::make_exception_ptr(std::runtime_error("session not found"))));
}

}  // namespace
