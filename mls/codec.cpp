/*
 * Implements the non-template parts of Writer and Reader: the MLS variable-length integer and the
 * bounds-checked reads every decode rests on. A varint's top two bits select a 1-, 2- or 4-byte
 * form. The writer always picks the shortest form, and the reader refuses longer ones.
 * Writer::prefix_length puts a length in front of content already written. Reader::length checks a
 * length against the remaining input before opaque() or sub() slice it.
 */
#include "mls/codec.h"

namespace mls {

namespace {

// The varint form of v in out; returns its length (1, 2 or 4 bytes).
size_t varint_form(uint64_t v, uint8_t out[4]) {
    // Example: 300 (0x12c) is not below 64 but is below 16384, so it takes two bytes: 0x41 0x2c.
    if (v < (1u << 6)) {
        out[0] = uint8_t(v);
        return 1;
    }
    if (v < (1u << 14)) {
        out[0] = uint8_t(0x40 | v >> 8);
        out[1] = uint8_t(v);
        return 2;
    }
    if (v < (1u << 30)) {
        out[0] = uint8_t(0x80 | v >> 24);
        out[1] = uint8_t(v >> 16);
        out[2] = uint8_t(v >> 8);
        out[3] = uint8_t(v);
        return 4;
    }
    // Values of 2^30 and more have no form here, because the 8-byte prefix is not supported.
    throw Error("codec: length too large");
}

}  // namespace

void Writer::varint(uint64_t v) {
    uint8_t form[4];
    raw(form, varint_form(v, form));
}

void Writer::prefix_length(size_t mark) {
    uint8_t form[4];
    const size_t n = varint_form(out_.size() - mark, form);
    // Inserting shifts the content already written by the varint's length. A content of 70 bytes,
    // for instance, gets the two bytes 0x40 0x46 at mark.
    out_.insert(out_.begin() + std::ptrdiff_t(mark), form, form + n);
}

uint64_t Reader::uint_be(size_t n) {
    auto s = raw(n);
    uint64_t v = 0;
    for (uint8_t b : s) v = v << 8 | b;
    return v;
}

std::span<const uint8_t> Reader::raw(size_t n) {
    // Checked before any byte is consumed, so a failed read leaves pos_ unchanged.
    if (n > remaining()) throw Error("codec: truncated input");
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
}

uint64_t Reader::varint() {
    uint8_t first = u8();
    int prefix = first >> 6;
    // Prefix 3 would be the 8-byte form, which this codec never writes.
    if (prefix == 3) throw Error("codec: invalid varint prefix");
    uint64_t v = first & 0x3f;
    size_t len = size_t(1) << prefix;
    for (size_t i = 1; i < len; ++i) v = v << 8 | u8();
    // Minimality check: a 2-byte form must carry at least 64 and a 4-byte form at least 16384. For
    // example, 0x40 0x05 (value 5) is refused.
    if (prefix > 0 && v < (uint64_t(1) << (8 * (len / 2) - 2)))
        throw Error("codec: varint not minimally encoded");
    return v;
}

size_t Reader::length() {
    uint64_t n = varint();
    // The length is validated here but not consumed. raw() then takes the bytes, and the separate
    // message tells a bad length apart from a short read.
    if (n > remaining()) throw Error("codec: length past end of input");
    return size_t(n);
}

}  // namespace mls
