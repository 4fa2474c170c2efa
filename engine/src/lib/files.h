// Whole-file reads and writes of the device directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// The whole content of a regular file, or nullopt when it cannot be read for
// any reason (absent, unreadable, a directory).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces (or creates) the file with `bytes`: written to a new file in the
// same directory, flushed to disk, then renamed over `path`, so the file is
// either the old one or the complete new one, never a part. The new file
// gets the default permissions (0666 less the umask). Throws Failure with
// the operating system's error text; the temporary file is removed then.
void write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace engine
