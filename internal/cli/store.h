// The session store: the one login session of the user, kept between runs in
// the session file together with the API base that issued it.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "internal/cli/creds.h"

namespace cli {

// A loaded session.
struct Stored {
    std::string Session;  // trimmed, never empty
    std::string Source;   // "keychain" or "file"
    std::string APIBase;  // trimmed; empty for a session saved without one
};

// "session not found": no stored session. Callers treat it as no login.
struct SessionNotFoundError : std::runtime_error {
    SessionNotFoundError() : std::runtime_error("session not found") {}
};
extern const SessionNotFoundError ErrSessionNotFound;

// A session file whose text is not a session document. With the file's path
// known the message names it and says how to recover; the failure stays
// what it was (exit code 1), and `auth login` replaces the file.
struct SessionFileError : std::runtime_error {
    SessionFileError(const std::string& reason, const std::string& path = "");
    std::string Reason;  // what is wrong with the text
    std::string Path;    // the file, when known
};

// Whether a failure is, or wraps, ErrSessionNotFound.
bool IsNotFound(std::exception_ptr failure);
bool IsNotFound(const std::exception& failure);

// The session store. Failures are thrown.
class Store {
public:
    virtual ~Store() = default;
    virtual void Delete() = 0;
    virtual Stored Load() = 0;
    // Returns the source word of the slot that took the session.
    virtual std::string Save(const std::string& session, const std::string& apiBase) = 0;
};

// One slot holding one opaque text.
class BlobStore {
public:
    virtual ~BlobStore() = default;
    virtual void Delete() = 0;
    virtual std::string Load() = 0;
    virtual void Save(const std::string& text) = 0;
};

// Sessions over up to two slots: the secure slot (tried first) and the file.
class Multi : public Store {
public:
    std::shared_ptr<BlobStore> Keychain;  // not part of this platform's build: stays empty
    std::shared_ptr<BlobStore> File;

    void Delete() override;
    Stored Load() override;
    std::string Save(const std::string& session, const std::string& apiBase) override;
};

// One file, replaced atomically on save (mode 0600, directory 0700). Load
// reads only a regular file of at most kMaxSessionFile bytes.
class FileStore : public BlobStore {
public:
    std::string Path;  // empty: SessionPath() at each operation

    void Delete() override;
    std::string Load() override;
    void Save(const std::string& text) override;

    // Path, or SessionPath() when it is empty.
    std::string ResolvedPath() const;
};

// A session file holds a token and an API base: a few hundred bytes. The
// limit keeps a wrong file (a link to a large file) from filling memory.
inline constexpr std::size_t kMaxSessionFile = 64 * 1024;

// A Multi whose only slot is the session file.
std::shared_ptr<Store> DefaultStore();

// $XDG_STATE_HOME/vyn/session, else $HOME/.local/state/vyn/session, else the
// relative .local/state/vyn/session.
std::string SessionPath();

// The file text: {"session":…,"api_base":…} and a line feed. Throws
// "empty session" for a blank session.
std::string formatSessionBody(const std::string& session, const std::string& apiBase);

struct SessionBody {
    std::string Session;  // trimmed
    std::string APIBase;  // trimmed
};
// Throws SessionFileError with the reader's failure, or ErrSessionNotFound
// for a blank session.
SessionBody parseSessionBody(const std::string& text);

// scheme://host[:port]/path, lower-cased scheme and host, one trailing "/"
// dropped; nothing for text without an http(s) scheme and a host.
std::optional<std::string> canonicalAPIBase(const std::string& base);
bool sameAPIBase(const std::string& stored, const std::string& current);

// The "api_base_mismatch" Error when a stored session belongs to another base.
std::optional<Error> APIBaseMismatch(const std::string& stored, const std::string& current);

// Records the current base for a session that was saved without one.
void stampAPIBase(Store* store, const std::string& session, const std::string& stored,
                  const std::string& current);

}  // namespace cli
