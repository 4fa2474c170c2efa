#include "mls/codec.h"

namespace mls {

void Writer::varint(uint64_t v) {
    if (v < (1u << 6)) {
        u8(uint8_t(v));
    } else if (v < (1u << 14)) {
        u16(uint16_t(0x4000 | v));
    } else if (v < (1u << 30)) {
        u32(uint32_t(0x80000000u | v));
    } else {
        throw Error("codec: length too large");
    }
}

uint64_t Reader::uint_be(size_t n) {
    auto s = raw(n);
    uint64_t v = 0;
    for (uint8_t b : s) v = v << 8 | b;
    return v;
}

std::span<const uint8_t> Reader::raw(size_t n) {
    if (n > remaining()) throw Error("codec: truncated input");
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
}

uint64_t Reader::varint() {
    uint8_t first = u8();
    int prefix = first >> 6;
    if (prefix == 3) throw Error("codec: invalid varint prefix");
    uint64_t v = first & 0x3f;
    size_t len = size_t(1) << prefix;
    for (size_t i = 1; i < len; ++i) v = v << 8 | u8();
    if (prefix > 0 && v < (uint64_t(1) << (8 * (len / 2) - 2)))
        throw Error("codec: varint not minimally encoded");
    return v;
}

size_t Reader::length() {
    uint64_t n = varint();
    if (n > remaining()) throw Error("codec: length past end of input");
    return size_t(n);
}

}  // namespace mls
