// device.json: the file that names a device, its writer and its reader, and
// the hex codec of the signature public key it carries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/src/lib/failure.h"
#include "mls/bytes.h"

namespace engine {

struct DeviceFile {
    std::string identity;
    std::string public_key;  // 64 lower-case hex digits when written by the engine
};

// The bytes of device.json:
//   {\n  "identity": <string>,\n  "public_key": <string>\n}
// with no line feed after the brace. Strings escape only the quotation mark,
// the reverse solidus and the characters below 0x20 (\b \t \n \f \r, the
// others as \u00xx); everything else, non-ASCII included, is written as is.
std::string write_device_file(const DeviceFile& f);

// Reads device.json: an object with the string members identity and
// public_key in either order (other members are skipped, a member named twice
// or a missing one is an error), or an array of exactly those two strings.
// Strict JSON otherwise: only space, tab, line feed and carriage return
// around tokens, nothing after the value, at most 128 levels of nesting.
// Throws Failure with the reader's text.
DeviceFile parse_device_file(std::string_view bytes);

// Two lower-case digits per byte, high nibble first.
std::string encode_hex(std::span<const uint8_t> bytes);
// Any even number of hex digits of either case; throws Failure with
// "public key hex is odd length" or "public key hex is invalid".
mls::Bytes decode_public_key_hex(std::string_view hex);

}  // namespace engine
