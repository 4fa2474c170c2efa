// UTF-8 validation for the texts that cross the engine's interface (device
// directories, identities, group ids).
#pragma once

#include <string_view>

namespace engine {

// True for well-formed UTF-8: shortest-form sequences of code points up to
// U+10FFFF, no surrogates. The empty text is valid.
bool is_valid_utf8(std::string_view text);

}  // namespace engine
