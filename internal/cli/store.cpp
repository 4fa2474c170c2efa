/*
 * Keeps the user's login session as a small JSON document in a slot and checks it against the API
 * base in use. Multi layers a keychain slot over a file slot: Load prefers the keychain, Save
 * writes there and removes the file copy, and each falls back to the file. FileStore writes
 * through a random temporary file that is synced and renamed over the target. formatSessionBody
 * and parseSessionBody are the two ends of the file text. canonicalAPIBase and sameAPIBase decide
 * whether a stored session may be used, and stampAPIBase records a base for a session saved
 * without one.
 */
#include "internal/cli/store.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/cli/fsutil.h"
#include "internal/cli/json.h"
#include "internal/vynenv/text.h"
#include "internal/vynenv/url.h"
#include "internal/vynenv/vynenv.h"

namespace cli {

using vynenv::TrimSpace;

const SessionNotFoundError ErrSessionNotFound;

bool IsNotFound(std::exception_ptr failure) {
    return FindNested<SessionNotFoundError>(failure).has_value();
}

// A failure wrapped by std::throw_with_nested is searched through its nested pointer, so not-found
// is seen at any depth.
bool IsNotFound(const std::exception& failure) {
    if (dynamic_cast<const SessionNotFoundError*>(&failure)) return true;
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&failure)) {
        return IsNotFound(nested->nested_ptr());
    }
    return false;
}

// Without a path the message is "session file: <reason>"; with one it names the file and adds the
// recovery hint.
SessionFileError::SessionFileError(const std::string& reason, const std::string& path)
    : std::runtime_error(path.empty() ? "session file: " + reason
                                      : "session file " + path + ": " + reason +
                                            " (run vyn-cli auth login to replace it, or delete the file)"),
      Reason(reason),
      Path(path) {}

// ---- Multi ----

Stored Multi::Load() {
    // Any keychain failure, including a missing or malformed entry, is swallowed so that the file
    // slot still gets a chance.
    if (Keychain) {
        try {
            const SessionBody body = parseSessionBody(Keychain->Load());
            return {body.Session, "keychain", body.APIBase};
        } catch (...) {
            // the file slot is tried next
        }
    }
    if (File) {
        // File->Load is outside the try: a missing file surfaces as ErrSessionNotFound and read
        // errors pass through unchanged.
        const std::string text = File->Load();
        try {
            const SessionBody body = parseSessionBody(text);
            return {body.Session, "file", body.APIBase};
        } catch (const SessionFileError& e) {
            // Every command that needs the session stops here: say which file.
            const auto* file = dynamic_cast<const FileStore*>(File.get());
            // Only a FileStore knows its path; any other slot type rethrows the error as it was.
            if (!file) throw;
            throw SessionFileError(e.Reason, file->ResolvedPath());
        }
    }
    // Reached when no file slot is set, whether or not a keychain was tried.
    throw ErrSessionNotFound;
}

std::string Multi::Save(const std::string& session, const std::string& apiBase) {
    // A blank session throws here, before either slot is written.
    const std::string text = formatSessionBody(session, apiBase);
    if (Keychain) {
        bool saved = false;
        try {
            Keychain->Save(text);
            saved = true;
        } catch (...) {
            // fall back to the file slot
        }
        // After a keychain save the file copy is removed so no older session stays on disk; a
        // failed removal does not undo the save.
        if (saved) {
            if (File) {
                try {
                    File->Delete();
                } catch (...) {
                }
            }
            return "keychain";
        }
    }
    // File failures are not caught here, so the caller sees the reason the save failed.
    if (File) {
        File->Save(text);
        return "file";
    }
    throw std::runtime_error("no session store");
}

void Multi::Delete() {
    // Both slots are always cleared; the first failure is rethrown only after the second slot has
    // been tried.
    std::exception_ptr first;
    if (Keychain) {
        try {
            Keychain->Delete();
        } catch (...) {
            first = std::current_exception();
        }
    }
    if (File) {
        try {
            File->Delete();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// ---- FileStore ----

std::string FileStore::ResolvedPath() const { return Path.empty() ? SessionPath() : Path; }

std::string FileStore::Load() {
    const std::string p = ResolvedPath();
    try {
        // Reads at most kMaxSessionFile bytes; a missing file becomes ErrSessionNotFound and every
        // other errno is rethrown.
        return ReadRegularFile(p, kMaxSessionFile);
    } catch (const SysError& e) {
        if (e.Errno == ENOENT) throw ErrSessionNotFound;
        throw;
    }
}

void FileStore::Delete() {
    const std::string p = ResolvedPath();
    // A file that is already gone counts as deleted, so Delete can be repeated.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw SysError("remove", p, errno);
}

namespace {

// Twelve random bytes become 24 lowercase hex characters; getrandom may return fewer bytes than
// asked or fail with EINTR, so the loop retries until all are filled.
std::string randomSuffix() {
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SysError("getrandom", "", errno);
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 0xF];
    }
    return s;
}

// A bare file name has an empty parent, which becomes "." so the temporary file lands beside the
// target.
std::string dirOf(const std::string& p) {
    const std::string parent = std::filesystem::path(p).parent_path().string();
    return parent.empty() ? "." : parent;
}

}  // namespace

void FileStore::Save(const std::string& text) {
    const std::string target = ResolvedPath();
    const std::string dir = dirOf(target);
    MkdirAll(dir, 0700);
    // The chmod tightens a directory that already existed with a looser mode.
    if (::chmod(dir.c_str(), 0700) != 0) throw SysError("chmod", dir, errno);

    std::string tmp;
    int fd = -1;
    // O_EXCL with a fresh random name retries only on EEXIST, at most 101 opens; O_NOFOLLOW
    // refuses a link already sitting at that name.
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = dir + "/.session-" + randomSuffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) throw SysError("open", tmp, errno);
    }
    // fd is set to -1 once closed, so abandon never closes it twice; every failure after open
    // removes the temporary file.
    const auto abandon = [&](const char* op, const std::string& where, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw SysError(op, where, err);
    };
    // The umask can lower the mode given to open, so fchmod sets exactly 0600 before any secret is
    // written.
    if (::fchmod(fd, 0600) != 0) abandon("chmod", tmp, errno);
    // write may store only part of the buffer, so the loop continues from the byte count it
    // returned.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon("write", tmp, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so the name never points at a file whose contents are
    // not yet on disk.
    if (::fsync(fd) != 0) abandon("sync", tmp, errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) abandon("close", tmp, errno);
    if (::chmod(tmp.c_str(), 0600) != 0) abandon("chmod", tmp, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // errno is saved before unlink, which could overwrite it.
        const int err = errno;
        ::unlink(tmp.c_str());
        throw SysError("rename", target, err);
    }
    // Make the rename itself durable; the new file is in place either way.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened or synced is ignored: the rename has already taken effect.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    if (::chmod(target.c_str(), 0600) != 0) throw SysError("chmod", target, errno);
}

std::shared_ptr<Store> DefaultStore() {
    auto m = std::make_shared<Multi>();
    // Keychain is left empty, and the FileStore's empty Path resolves to SessionPath() on each
    // call.
    m->File = std::make_shared<FileStore>();
    return m;
}

std::string SessionPath() {
    namespace fs = std::filesystem;
    // A blank XDG_STATE_HOME falls through to HOME; HOME is only tested trimmed and then used as
    // given. Example: XDG_STATE_HOME "/s/" gives "/s/vyn/session" after lexically_normal.
    const std::string state = TrimSpace(vynenv::Getenv("XDG_STATE_HOME"));
    fs::path p;
    if (!state.empty()) {
        p = fs::path(state) / "vyn" / "session";
    } else {
        const std::string home = vynenv::Getenv("HOME");
        if (!TrimSpace(home).empty()) {
            p = fs::path(home) / ".local" / "state" / "vyn" / "session";
        } else {
            p = fs::path(".local") / "state" / "vyn" / "session";
        }
    }
    return p.lexically_normal().string();
}

// ---- the file's text ----

std::string formatSessionBody(const std::string& session, const std::string& apiBase) {
    if (TrimSpace(session).empty()) throw std::runtime_error("empty session");
    std::string out = "{\"session\":";
    AppendJSONString(out, session);
    const std::string base = TrimSpace(apiBase);
    if (!base.empty()) {
        out += ",\"api_base\":";
        AppendJSONString(out, base);
    }
    out += "}\n";
    return out;
}

SessionBody parseSessionBody(const std::string& text) {
    nlohmann::json doc;
    try {
        // Empty or malformed text makes the reader throw, and that becomes a SessionFileError
        // without any excerpt of the token.
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw SessionFileError(JSONReadError(e));
    }
    // A document of just null passes, its members read as empty, and it ends as
    // ErrSessionNotFound.
    if (!doc.is_object() && !doc.is_null()) {
        throw SessionFileError("not a JSON object");
    }
    const auto member = [&](const char* name) -> std::string {
        if (!doc.is_object()) return "";
        const auto it = doc.find(name);
        // A missing or null member reads as empty; a number or any other non-string is a file
        // error.
        if (it == doc.end() || it->is_null()) return "";
        if (!it->is_string()) {
            throw SessionFileError(std::string("member \"") + name + "\" is not a string");
        }
        return it->get<std::string>();
    };
    SessionBody body;
    body.Session = TrimSpace(member("session"));
    body.APIBase = TrimSpace(member("api_base"));
    // A blank session is reported as no login, not as a damaged file.
    if (body.Session.empty()) throw ErrSessionNotFound;
    return body;
}

// ---- binding a session to its API base ----

std::optional<std::string> canonicalAPIBase(const std::string& base) {
    const auto u = vynenv::ParseURL(base);
    if (!u || u->Host.empty()) return std::nullopt;
    const std::string scheme = vynenv::ToLower(u->Scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string path = u->Path;
    if (!path.empty() && path.back() == '/') path.pop_back();
    return scheme + "://" + vynenv::ToLower(u->Host) + path;
}

bool sameAPIBase(const std::string& stored, const std::string& current) {
    const std::string s = TrimSpace(stored);
    const std::string c = TrimSpace(current);
    // A session stored without a base matches any current base; a stored base against a blank or
    // unparsable current base does not match.
    if (s.empty()) return true;
    if (c.empty()) return false;
    const auto cs = canonicalAPIBase(s);
    const auto cc = canonicalAPIBase(c);
    return cs && cc && *cs == *cc;
}

std::optional<Error> APIBaseMismatch(const std::string& stored, const std::string& current) {
    if (sameAPIBase(stored, current)) return std::nullopt;
    const std::string s = TrimSpace(stored);
    Error e = Exit(1, "api_base_mismatch", "stored");
    // The message repeats the stored base in the logout command, so that logout runs against the
    // base that issued the session.
    e.Message = "stored session was minted by " + s + ", not this API base \u2014 run VYN_API_BASE=" + s +
                " vyn-cli auth logout to clear it";
    return e;
}

void stampAPIBase(Store* store, const std::string& session, const std::string& stored,
                  const std::string& current) {
    // Saves only when the session and current base are non-blank and no base was stored, so an
    // existing base is never replaced.
    if (!store || TrimSpace(session).empty() || !TrimSpace(stored).empty() || TrimSpace(current).empty()) {
        return;
    }
    try {
        // Goes through Store::Save, so the same slot choice and file replacement as a login apply.
        store->Save(session, current);
    } catch (...) {
        // best effort: the session stays usable without the base
    }
}

}  // namespace cli
