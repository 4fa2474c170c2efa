// The pieces of the device-directory command ("vyn-cli mls ...") that work
// on files of the directory: registering the device, uploading a key
// package, and importing a device or a snapshot from a group-key blob.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace cmd {

// Announces the device of dir (its device.json) to the service, keeps the
// device id in dir/server.json (mode 0600) and writes it with a line feed
// to out.
void registerDevice(const std::string& dir, std::ostream& out);

// Makes a fresh key package and uploads it for the topic under the device id
// of dir/server.json.
void uploadKeyPackage(const std::string& dir, const std::string& topic);

// Group-key blobs, raw or in standard base64 (blanks, tabs and line breaks
// ignored): "VYNDEV01" with a device file and a store, each behind a 4-byte
// big-endian length, or "VYNMLS01" followed by a snapshot kept whole.
inline constexpr std::size_t kMaxDeviceFile = 65536;
inline constexpr std::size_t kMaxDeviceStore = 8388608;

// Imports one blob into dir, which must not hold a device yet.
void importGroupKey(const std::string& dir, const std::string& data);
// The raw blob: data itself when it starts with a magic or is not base64 of
// at least 8 bytes, else the decoded bytes.
std::string decodeGroupKey(const std::string& data);
// Checks a device-form blob and writes its device.json and mls.sqlite.
void unpackDeviceDir(const std::string& dir, const std::string& blob);
// Throws when dir already holds device.json or snapshot.bin.
void refuseExistingDevice(const std::string& dir);

// Writes data to path, created or truncated, readable by the owner only
// (an existing file is narrowed to mode 0600 too); a symbolic link at path
// is refused, never written through.
void writePrivateFile(const std::string& path, std::string_view data);

}  // namespace cmd
