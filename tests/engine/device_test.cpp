/*
 * Tests device directories. ensure_device creates or reuses device.json together with the
 * mls.sqlite store that holds the signature key, and open_device reads a device back; both are
 * also checked for the ways they fail. Some cases fork children to change process-wide state
 * (working directory, file-size limit), leaving the test process untouched. Another forks several
 * children to race creations against the directory lock. Cases that go through the ffitest client
 * compare integer status codes instead of Failure text. Checks cover file bytes, directory
 * listings, file modes, store row counts, symlinks and cleanup of leftover temporary files.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <csignal>
#include <functional>
#include <map>
#include <optional>

#include "engine/src/lib/device.h"
#include "engine/src/lib/files.h"
#include "engine/src/lib/signing.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/ffi_client.h"
#include "tests/support/held_dir_lock.h"

namespace {

namespace fs = std::filesystem;
using engine::Device;
using engine::Failure;
using enginetest::count_rows;
using enginetest::read_file;
using enginetest::write_file;

// Returns what() of a thrown Failure, or "(no failure)" when f returns normally, so an expected
// message also catches a call that should have failed. Other exception types propagate.
std::string failure_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Failure& e) {
        return e.what();
    }
    return "(no failure)";
}

std::string identity_of(const Device& d) {
    // Assumes a basic credential; the creation test checks the tag separately. The identity bytes
    // are copied into a string.
    const auto& id = d.credential.credential.get<mls::BasicCredential>().identity;
    return std::string(id.begin(), id.end());
}

// Each test gets its own temporary root; dir() joins a relative name under it, "dev" by default.
class DeviceDirTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    fs::path root() const { return tmp.path(); }
    std::string dir(const std::string& name = "dev") const { return (root() / name).string(); }
};

TEST_F(DeviceDirTest, CreatesDeviceWithParentsAndReopensIt) {
    // Neither a nor b exists yet, so ensure_device must create the parents.
    const std::string d = dir("a/b/dev");
    Device created = engine::ensure_device(d, "alice");

    EXPECT_EQ(created.directory, fs::path(d));
    ASSERT_EQ(created.signer.public_key.size(), 32u);
    ASSERT_EQ(created.signer.private_key.size(), 32u);
    EXPECT_EQ(created.signer.scheme, 0x0807);
    // Deriving the public key from the stored private key confirms the two belong together.
    EXPECT_EQ(engine::signature_public_key(created.signer.private_key), created.signer.public_key);
    EXPECT_EQ(created.credential.credential.tag(), mls::CredentialType::basic);
    EXPECT_EQ(identity_of(created), "alice");
    EXPECT_EQ(created.credential.signature_key, created.signer.public_key);

    const std::string pk = engine::encode_hex(created.signer.public_key);
    // device.json is byte-exact, with the key as lowercase hex.
    EXPECT_EQ(read_file(fs::path(d) / "device.json"),
              "{\n  \"identity\": \"alice\",\n  \"public_key\": \"" + pk + "\"\n}");
    // No temporary or journal files may remain after creation.
    EXPECT_EQ(enginetest::dir_names(d), (std::set<std::string>{"device.json", "mls.sqlite"}));
    // Released before reopening the same directory.
    engine::release_device(std::move(created));

    Device opened = engine::open_device(d);
    EXPECT_EQ(opened.signer.public_key, engine::decode_public_key_hex(pk));
    EXPECT_EQ(identity_of(opened), "alice");
    EXPECT_EQ(opened.credential.signature_key, opened.signer.public_key);
    // Reopening must not add a second key row.
    EXPECT_EQ(count_rows(fs::path(d) / "mls.sqlite", "signature_keys"), 1);
}

// The 1–128 limit counts UTF-8 bytes, not characters: 42 euro signs are 126 bytes and pass, while
// 43 are 129 bytes and fail.
TEST_F(DeviceDirTest, IdentityLengthCountsBytes) {
    std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string euros43, euros42;
    for (int i = 0; i < 43; ++i) euros43 += euro;
    for (int i = 0; i < 42; ++i) euros42 += euro;
    struct Case {
        const char* name;
        std::string identity;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"empty", "", false},        {"one byte", "a", true},
        {"128 bytes", std::string(128, 'x'), true}, {"129 bytes", std::string(129, 'x'), false},
        {"43 three-byte characters", euros43, false}, {"42 three-byte characters", euros42, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra "/sub" level lets the failure branch check that validation happens before any
        // directory is created.
        const std::string d = dir("id" + std::to_string(n++) + "/sub");
        if (c.ok) {
            Device dev = engine::ensure_device(d, c.identity);
            EXPECT_EQ(identity_of(dev), c.identity);
            EXPECT_EQ(engine::parse_device_file(read_file(fs::path(d) / "device.json")).identity, c.identity);
        } else {
            EXPECT_EQ(failure_text([&] { engine::ensure_device(d, c.identity); }), "identity must be 1–128 bytes");
            EXPECT_FALSE(fs::exists(fs::path(d).parent_path())) << "nothing may be created";
        }
    }
}

// Once a device exists, the identity argument is ignored, even values that would fail the length
// check (empty, 200 bytes).
TEST_F(DeviceDirTest, ExistingDeviceKeepsItsIdentity) {
    const std::string d = dir();
    mls::Bytes pk = engine::ensure_device(d, "alice").signer.public_key;
    const std::string file = read_file(fs::path(d) / "device.json");

    for (const std::string& other : {std::string("bob"), std::string(), std::string(200, 'z')}) {
        Device again = engine::ensure_device(d, other);
        EXPECT_EQ(identity_of(again), "alice");
        EXPECT_EQ(again.signer.public_key, pk);
    }
    // Reuse neither rewrites device.json nor adds a key.
    EXPECT_EQ(read_file(fs::path(d) / "device.json"), file);
    EXPECT_EQ(count_rows(fs::path(d) / "mls.sqlite", "signature_keys"), 1);
}

// Every setup lacking a readable device.json gives the same message, including a store on its own
// and a device.json that is a directory.
TEST_F(DeviceDirTest, OpenWithoutDevice) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
    };
    const std::vector<Case> cases = {
        {"no directory", [](const fs::path&) {}},
        {"empty directory", [](const fs::path& d) { fs::create_directories(d); }},
        {"store only",
         [](const fs::path& d) {
             // Creates and migrates a store at this path; the returned handle is discarded.
             engine::open_store(d / "mls.sqlite");
         }},
        {"device.json is a directory", [](const fs::path& d) { fs::create_directories(d / "device.json"); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path d = root() / ("open" + std::to_string(n++));
        c.setup(d);
        EXPECT_EQ(failure_text([&] { engine::open_device(d.string()); }), "no device in this directory");
    }
}

TEST_F(DeviceDirTest, DeviceFileWithoutStore) {
    // open_device and ensure_device both find no key, and leave an empty,
    // fully migrated store behind.
    for (bool ensure : {false, true}) {
        SCOPED_TRACE(ensure ? "ensure_device" : "open_device");
        fs::path d = root() / (ensure ? "e" : "o");
        fs::create_directories(d);
        // Names a 64-digit key that is not in the store.
        write_file(d / "device.json", engine::write_device_file({"alice", std::string(64, 'a')}));
        std::string text = failure_text([&] {
            if (ensure)
                engine::ensure_device(d.string(), "x");
            else
                engine::open_device(d.string());
        });
        // Both calls trust the existing device.json and then fail on the key lookup; ensure_device
        // does not create a fresh device here.
        EXPECT_EQ(text, "signature key missing from device store");
        ASSERT_TRUE(fs::exists(d / "mls.sqlite"));
        EXPECT_EQ(count_rows(d / "mls.sqlite", "signature_keys"), 0);
        // The store is still created, with one migration row for each entry of store_migrations.
        EXPECT_EQ(count_rows(d / "mls.sqlite", "storage_migrations"),
                  int64_t(engine::store_migrations().size()));
    }
}

// Each row overwrites device.json in front of the same store. In the "a g" row, 'g' plus the last
// 63 digits makes 64 characters, so length passes and the digit check fails. An empty key decodes
// to no bytes and simply finds nothing in the store.
TEST_F(DeviceDirTest, DeviceFileForms) {
    const std::string d = dir();
    const mls::Bytes pk = engine::ensure_device(d, "alice").signer.public_key;
    const std::string hex = engine::encode_hex(pk);
    std::string upper = hex;
    for (char& c : upper) c = char(toupper(c));

    struct Case {
        const char* name;
        std::string content;
        std::string error;  // empty: opens with the stored key
    };
    const std::vector<Case> cases = {
        {"upper-case hex", "{\"identity\":\"alice\",\"public_key\":\"" + upper + "\"}", ""},
        {"extra member", "{\"identity\":\"alice\",\"v\":2,\"public_key\":\"" + hex + "\"}", ""},
        {"array form", "[\"alice\",\"" + hex + "\"]", ""},
        {"63 digits", "[\"alice\",\"" + hex.substr(1) + "\"]", "public key hex is odd length"},
        {"a g", "[\"alice\",\"g" + hex.substr(1) + "\"]", "public key hex is invalid"},
        {"empty public key", "[\"alice\",\"\"]", "signature key missing from device store"},
        {"another key", "[\"alice\",\"" + std::string(64, '0') + "\"]", "signature key missing from device store"},
        {"identity twice", "{\"identity\":\"a\",\"identity\":\"a\",\"public_key\":\"" + hex + "\"}", "duplicate"},
        {"no public_key", "{\"identity\":\"alice\"}", "missing field `public_key`"},
        {"text after the object", "[\"alice\",\"" + hex + "\"] x", "trailing characters"},
        {"array of one", "[\"alice\"]", "struct DeviceFile with 2 elements"},
        {"a number", "7", "struct DeviceFile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(fs::path(d) / "device.json", c.content);
        if (c.error.empty()) {
            Device dev = engine::open_device(d);
            EXPECT_EQ(dev.signer.public_key, pk);
            EXPECT_EQ(identity_of(dev), "alice");
        } else {
            EXPECT_NE(failure_text([&] { engine::open_device(d); }).find(c.error), std::string::npos);
        }
    }
}

TEST_F(DeviceDirTest, StoreWithTwoKeysOpensWithTheNamedOne) {
    // A creation that lost its device.json leaves its key behind; creating
    // again adds a second key, and device.json picks the new one.
    const std::string d = dir();
    mls::Bytes first = engine::ensure_device(d, "alice").signer.public_key;
    fs::remove(fs::path(d) / "device.json");
    // A store holding a key but no device.json counts as no device.
    EXPECT_EQ(failure_text([&] { engine::open_device(d); }), "no device in this directory");

    // Creation does not adopt the orphaned key. It adds a second row, and open_device selects the
    // key that device.json names.
    mls::Bytes second = engine::ensure_device(d, "bob").signer.public_key;
    EXPECT_NE(first, second);
    EXPECT_EQ(count_rows(fs::path(d) / "mls.sqlite", "signature_keys"), 2);
    Device dev = engine::open_device(d);
    EXPECT_EQ(dev.signer.public_key, second);
    EXPECT_EQ(identity_of(dev), "bob");
}

TEST_F(DeviceDirTest, OpeningTwiceGivesTheSameDeviceAndMigratesNothing) {
    const std::string d = dir();
    engine::ensure_device(d, "alice");
    const fs::path store = fs::path(d) / "mls.sqlite";
    // A raw byte snapshot, compared after both opens.
    const std::string before = read_file(store);

    Device a = engine::open_device(d);
    Device b = engine::open_device(d);
    EXPECT_EQ(a.signer.public_key, b.signer.public_key);
    EXPECT_EQ(a.signer.private_key, b.signer.private_key);
    EXPECT_EQ(identity_of(a), identity_of(b));
    EXPECT_EQ(a.credential.signature_key, b.credential.signature_key);
    engine::release_device(std::move(a));
    engine::release_device(std::move(b));
    // An up-to-date store is only read: not a byte of it changes.
    EXPECT_EQ(read_file(store), before);
}

// Setting the mode below only restricts a non-root user.
TEST_F(DeviceDirTest, ReadOnlyStore) {
    if (enginetest::running_as_root())
        GTEST_SKIP() << "running as root: file modes do not stop writes (the read-only store is covered by "
                        "SqliteStore.ReadOnlyConnection)";
    const std::string d = dir();
    engine::ensure_device(d, "alice");
    const fs::path store = fs::path(d) / "mls.sqlite";
    // Owner read-only: opening must succeed without write access.
    ASSERT_EQ(::chmod(store.c_str(), 0400), 0);
    Device dev = engine::open_device(d);  // reading needs no write
    mls::StorageBatch batch;
    batch.put(mls::Table::Psks, {"k"}, "v");
    // Writes through the provider's store fail with mls::Error, and the later read finds nothing
    // stored.
    EXPECT_THROW(dev.provider.store().apply(batch), mls::Error);
    EXPECT_FALSE(dev.provider.store().get(mls::Table::Psks, {"k"}));
    ::chmod(store.c_str(), 0600);
}

// Runs body in a child process and returns its exit status (0: passed).
int in_child(const std::function<int()>& body) {
    // The child ends through _exit, never returning into the test framework and skipping exit
    // handlers.
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
            // 99 marks an exception that escaped body.
            rc = 99;
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports 100 plus the signal number, kept apart from ordinary exit
    // codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(DeviceDirTest, RelativeDirectoryStartingWithFileColon) {
    // With URI file names on, "file:dev/mls.sqlite" would be read as a URI
    // naming dev/mls.sqlite; the store must land in the directory given.
    const fs::path r = root();
    int rc = in_child([&] {
        // The working directory changes only in the child; 2 marks a failed chdir.
        if (::chdir(r.c_str()) != 0) return 2;
        engine::ensure_device("file:dev", "alice");
        engine::open_device("file:dev");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(r / "file:dev" / "mls.sqlite"));
    // Proves the name was not taken as a URI pointing at dev.
    EXPECT_FALSE(fs::exists(r / "dev"));
}

TEST_F(DeviceDirTest, FailedDeviceFileWriteLeavesTheOldFile) {
    // A write that fails part-way (here: the file-size limit) must not leave
    // a cut device.json behind.
    const fs::path file = root() / "device.json";
    write_file(file, "old");
    int rc = in_child([&] {
        // Ignoring SIGXFSZ turns an over-limit write into an error return instead of killing the
        // child, so write_file_replacing can throw Failure.
        std::signal(SIGXFSZ, SIG_IGN);
        // A 10-byte limit against 100 bytes of content makes the write fail part-way.
        struct rlimit lim = {10, 10};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
        try {
            engine::write_file_replacing(file, std::string(100, 'x'));
        } catch (const Failure&) {
            return 0;
        }
        // 3 means the write unexpectedly succeeded.
        return 3;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(file), "old");
    // The temporary file is gone as well, not only the old file kept.
    EXPECT_EQ(enginetest::dir_names(root()), (std::set<std::string>{"device.json"}));

    // Replacement still works once the limit no longer applies.
    engine::write_file_replacing(file, "new");
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(enginetest::dir_names(root()), (std::set<std::string>{"device.json"}));
}

// Unlike the store, device.json follows the umask: 022 gives 0644.
TEST_F(DeviceDirTest, DeviceFileGetsDefaultPermissions) {
    mode_t old = ::umask(022);
    engine::ensure_device(dir(), "alice");
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((root() / "dev" / "device.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// ---- private files, concurrent creation, leftovers, links ----------------------

mode_t mode_of(const fs::path& p) {
    struct stat st;
    // lstat does not follow links. A missing path yields 0, which fails any mode comparison;
    // setuid, setgid and sticky bits are kept in the result.
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the process umask for one test and puts the old one back.
class UmaskGuard {
public:
    // umask returns the previous mask, which the destructor restores.
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t old_;
};

// Runs SQL on the store through a connection of the test's own, so that
// SQLite creates its side files next to the store the engine made.
void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    // A failed ASSERT here returns only from exec, not from the calling test.
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
}

// Directories the engine creates get 0700 and the store gets 0600 regardless of the umask. With
// umask 0277, a plain 0777 mkdir would give 0500, yet 0700 is still expected. Directories that
// already existed keep 0755.
TEST_F(DeviceDirTest, CreatedDirectoriesAndStoreArePrivateWhateverTheUmask) {
    struct Case {
        const char* name;
        mode_t umask;
        bool existing;  // the device directory is there already, mode 0755
    };
    const std::vector<Case> cases = {
        {"umask 022, new directories", 022, false},
        {"umask 0, new directories", 0, false},
        {"umask 0277, new directories", 0277, false},
        {"umask 022, existing directory", 022, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = root() / ("m" + std::to_string(n++));
        fs::create_directories(base);
        // Set explicitly so the later check does not depend on the umask in effect while the test
        // creates it.
        ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
        const fs::path d = base / "a" / "b" / "dev";
        if (c.existing) {
            fs::create_directories(d);
            // Every level from dev up to, but not including, base gets 0755.
            for (fs::path p = d; p != base; p = p.parent_path()) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
        }
        {
            UmaskGuard mask(c.umask);
            ASSERT_EQ(ffitest::ensure_device(d.string(), "alice").st, 0);
            // Creating a group makes the engine write to the store, not just create it.
            ASSERT_EQ(ffitest::create_group(d.string(), "t1"), 0);
        }
        EXPECT_EQ(mode_of(base), 0755u) << "a directory that was there keeps its mode";
        const mode_t dirs = c.existing ? 0755 : 0700;
        EXPECT_EQ(mode_of(base / "a"), dirs);
        EXPECT_EQ(mode_of(base / "a" / "b"), dirs);
        EXPECT_EQ(mode_of(d), dirs);
        EXPECT_EQ(mode_of(d / "mls.sqlite"), 0600u);

        // SQLite's journal, and the WAL files should the store ever use
        // them, are private too.
        UmaskGuard mask(c.umask);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((d / "mls.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // PERSIST keeps the journal file after the transaction so its mode can be read; the CREATE
        // TABLE forces a write.
        exec(db, "PRAGMA journal_mode=PERSIST; CREATE TABLE side_files(x);");
        EXPECT_EQ(mode_of(d / "mls.sqlite-journal"), 0600u);
        // Switching to WAL and writing creates the -wal and -shm files.
        exec(db, "PRAGMA journal_mode=WAL; INSERT INTO side_files VALUES (1);");
        EXPECT_EQ(mode_of(d / "mls.sqlite-wal"), 0600u);
        EXPECT_EQ(mode_of(d / "mls.sqlite-shm"), 0600u);
        sqlite3_close(db);
    }
}

TEST_F(DeviceDirTest, ConcurrentCreationsMakeOneDevice) {
    // Six processes create a device in one directory at once, each with an
    // identity of its own, released together by closing a pipe; each reports
    // its status and public key on another. One creation succeeds and
    // device.json names its identity; the others never report a device as
    // theirs. Lined up on the lock, every one of them has found no device
    // first, and all but the winner fail. Started freely on a directory
    // that does not exist yet, one that starts late finds the device made
    // and opens it, which reports the stored key.
    constexpr int kProcs = 6;
    // Runs the race twice: queued on a held lock, then unsynchronised on a directory that does not
    // exist yet.
    for (const bool lined_up : {true, false}) {
        SCOPED_TRACE(lined_up ? "lined up on the lock" : "started freely");
        const std::string d = dir(lined_up ? "lined/dev" : "free/dev");
        // Only the lined-up run needs the directory now, so the test can take the lock before the
        // children start.
        if (lined_up) fs::create_directories(d);
        int gate[2], results[2];
        // Children block reading the gate until the parent closes its write end; all of them then
        // see EOF at once.
        ASSERT_EQ(::pipe(gate), 0);
        ASSERT_EQ(::pipe(results), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < kProcs; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                ::close(results[0]);
                char c;
                // Retries only on EINTR; EOF, or any other result, starts the child.
                while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
                }
                const ffitest::Out o = ffitest::ensure_device(d, "proc" + std::to_string(i));
                // One short write per process: pipe writes this small are atomic.
                const std::string line =
                    std::to_string(i) + " " + std::to_string(o.st) + " " + ffitest::text_of(o.bytes) + "\n";
                // Exit 1 marks a short or failed write of the result line.
                ssize_t w = ::write(results[1], line.data(), line.size());
                ::_exit(w == ssize_t(line.size()) ? 0 : 1);
            }
            pids.push_back(pid);
        }
        ::close(gate[0]);
        ::close(results[1]);
        // Taken after the forks: a child holding a copy of the descriptor
        // would hold the lock too.
        std::optional<testsupport::HeldDirectoryLock> held;
        if (lined_up) held.emplace(d);
        ::close(gate[1]);  // every child starts now
        if (lined_up) {
            // Each child must have the directory open, that is, be waiting on the lock, before the
            // lock is released, so all are queued.
            for (pid_t pid : pids) EXPECT_TRUE(testsupport::wait_until_open_in(pid, d)) << "process " << pid;
            held->release();
        }

        std::string all;
        char buf[512];
        // EOF arrives only when every child's copy of the write end is closed, which is why the
        // parent closed its own copy earlier.
        for (ssize_t r; (r = ::read(results[0], buf, sizeof buf)) != 0;) {
            if (r < 0 && errno == EINTR) continue;
            ASSERT_GT(r, 0);
            all.append(buf, size_t(r));
        }
        ::close(results[0]);
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        const engine::DeviceFile file = engine::parse_device_file(read_file(fs::path(d) / "device.json"));
        std::istringstream lines(all);
        int reported = 0, refused = 0;
        std::set<std::string> succeeded;  // identities
        // Each line is index, status and, on success only, the key.
        for (std::string index, status, key; lines >> index >> status;) {
            ++reported;
            if (status == "0") {
                lines >> key;
                succeeded.insert("proc" + index);
                EXPECT_EQ(key, file.public_key) << "process " << index << " reports another key";
            } else {
                ++refused;
                // 2 is the only failure status allowed.
                EXPECT_EQ(status, "2") << "process " << index;
            }
        }
        EXPECT_EQ(reported, kProcs);
        EXPECT_TRUE(succeeded.count(file.identity)) << file.identity << " made the device but did not succeed";
        if (lined_up) {
            // Started freely, a late process may succeed by opening the finished device; the key
            // check above still requires the stored key.
            EXPECT_EQ(refused, kProcs - 1);
        }
        EXPECT_EQ(count_rows(fs::path(d) / "mls.sqlite", "signature_keys"), 1);
        EXPECT_EQ(enginetest::dir_names(d), (std::set<std::string>{"device.json", "mls.sqlite"}));
        // The device is the winner's.
        Device opened = engine::open_device(d);
        EXPECT_EQ(identity_of(opened), file.identity);
        EXPECT_EQ(engine::encode_hex(opened.signer.public_key), file.public_key);
    }
}

// Only names of the form device.json.tmp- followed by two numeric parts count as leftovers. A
// non-numeric part, a single part, an extra suffix or another prefix keeps the file.
TEST_F(DeviceDirTest, LeftoverTemporaryDeviceFilesGoOnTheNextCreationOrOpen) {
    // Names a killed creation leaves behind, and names that only look alike.
    const std::map<std::string, bool> planted = {
        {"device.json.tmp-4242-0", true},  {"device.json.tmp-1-17", true},
        {"device.json.tmp-x-1", false},    {"device.json.tmp-12", false},
        {"device.json.tmp-1-2.bak", false}, {"server.json.tmp-1-2", false},
        {"xdevice.json.tmp-1-2", false},
    };
    std::set<std::string> kept;
    for (const auto& [name, leftover] : planted) {
        if (!leftover) kept.insert(name);
    }
    int n = 0;
    // Cleanup also runs when there is no device: key_package then reports 2 but still removes
    // leftovers.
    for (const std::string how : {"creation", "open", "open without device.json"}) {
        SCOPED_TRACE(how);
        const fs::path d = root() / ("left" + std::to_string(n++));
        fs::create_directories(d);
        if (how == "open") {
            ASSERT_EQ(ffitest::ensure_device(d.string(), "alice").st, 0);
        }
        // Cut-off JSON, as a killed write would leave it.
        for (const auto& [name, leftover] : planted) write_file(d / name, "{\n  \"identity\": \"al");
        if (how == "creation") {
            EXPECT_EQ(ffitest::ensure_device(d.string(), "alice").st, 0);
        } else {
            EXPECT_EQ(ffitest::key_package(d.string()).st, how == "open" ? 0 : 2);
        }
        std::set<std::string> want = kept;
        // Only creation, or an open of an existing device, adds device.json and the store.
        if (how != "open without device.json") want.insert({"device.json", "mls.sqlite"});
        EXPECT_EQ(enginetest::dir_names(d), want);
    }
}

// A dangling link is replaced by a regular file and nothing is created at its target (status 0). A
// link to an existing file is refused with status 2, and the target keeps its content.
TEST_F(DeviceDirTest, DeviceFileIsNeverWrittenThroughALink) {
    struct Case {
        const char* name;
        std::optional<std::string> target;  // what the link points at: nothing (dangling) or a file with this
        MlsStatus status;
    };
    const std::vector<Case> cases = {
        {"dangling link", std::nullopt, 0},
        {"link to a file outside", std::string("outside"), 2},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = root() / ("ln" + std::to_string(n));
        const fs::path target = root() / ("target" + std::to_string(n++));
        fs::create_directories(d);
        if (c.target) write_file(target, *c.target);
        fs::create_symlink(target, d / "device.json");

        const ffitest::Out o = ffitest::ensure_device(d.string(), "alice");
        EXPECT_EQ(o.st, c.status);
        if (c.target) {
            EXPECT_EQ(read_file(target), *c.target);
        } else {
            // symlink_status inspects the paths themselves rather than following any link.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "device.json")));
            EXPECT_EQ(engine::parse_device_file(read_file(d / "device.json")).public_key,
                      ffitest::text_of(o.bytes));
        }
    }
}

}  // namespace
