// Whole-file reads and writes of the device directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The whole content of a regular file, or nullopt when it cannot be read for
// any reason (absent, unreadable, a directory).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces (or creates) the file with `bytes`: written to a new file in the
// same directory, flushed to disk, then renamed over `path`, so the file is
// either the old one or the complete new one, never a part. The rename
// replaces a symbolic link at `path` rather than writing where it points.
// The new file gets the default permissions (0666 less the umask). Throws
// Failure with the operating system's error text; the temporary file is
// removed then.
void write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Whether `name` is a temporary file that write_file_replacing makes for
// `target` ("<target>.tmp-<pid>-<n>"). A process killed between writing and
// renaming leaves one behind.
bool is_replacement_leftover(std::string_view name, std::string_view target);

// The names of the leftover temporary files of `target` in `dir`.
std::vector<std::string> replacement_leftovers(const std::filesystem::path& dir, std::string_view target);

// Removes every leftover temporary file of `target` in `dir`. Failures are
// ignored: a leftover only takes up space.
void remove_replacement_leftovers(const std::filesystem::path& dir, std::string_view target);

// Creates `dir` and every missing parent. The device directory holds the
// private signature key, so each directory made here is 0700 whatever the
// umask; directories that already exist keep their mode. Throws Failure with
// the operating system's error text.
void make_private_directories(const std::filesystem::path& dir);

// Creates `path` as an empty file with mode 0600 when nothing is there yet
// (not even a dangling link); an existing entry is left as it is, and a
// failure is left for the caller's own open to report. SQLite creates its
// journal and WAL files with the mode of the database, so a store created
// through this keeps all of its files private.
void create_private_file(const std::filesystem::path& path);

}  // namespace engine
