// Small text helpers shared by the command line: white-space trimming,
// UTF-8 decoding and Go-style double-quoted strings for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vynenv {

// One decoded UTF-8 sequence. An invalid or truncated sequence decodes as
// U+FFFD with Width 1 and Valid false, so a walk advances one byte at a time
// over bad input.
struct Rune {
    char32_t Code = 0;
    std::size_t Width = 0;
    bool Valid = false;
};
Rune DecodeRune(std::string_view s, std::size_t at);
void AppendUTF8(std::string& out, char32_t r);

// Unicode white space (as in the common definition: ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
// Removes white space from both ends.
std::string TrimSpace(std::string_view s);
// ASCII lower-casing; other bytes are kept.
std::string ToLower(std::string_view s);
// Whether a character is printed as itself inside a quoted string.
bool IsPrint(char32_t r);
// The text in double quotes with backslash escapes for the quote, the
// backslash, control characters, characters that do not print and bytes
// that are not UTF-8 (the %q form of messages).
std::string Quote(std::string_view s);

// Text that came from the service or from another publisher, made safe to
// print for a person. Control characters would otherwise steer the terminal
// (set its title, write the clipboard, clear the screen, forge lines), so the
// C0 controls, DEL and the C1 controls U+0080..U+009F are shown as escapes:
// \n and \r by name, the other C0 controls and DEL as \xHH, the C1 controls
// as \u00HH. Tab stays a tab. Bytes that are not UTF-8 become U+FFFD (a lone
// byte 0x9b is a CSI to some terminals). Everything else, the backslash
// included, is kept as it is.
std::string Printable(std::string_view s);

// The same guard for one line of JSON printed on a terminal: JSON escaping
// already covers the C0 controls, but leaves DEL and the C1 controls raw.
// They are written as \u escapes here, which read back as the same text,
// so the line stays the same JSON document. Invalid UTF-8 becomes U+FFFD.
std::string PrintableJSON(std::string_view json);

}  // namespace vynenv
