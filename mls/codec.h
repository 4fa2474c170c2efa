// The TLS presentation language as MLS uses it: big-endian integers,
// variable-size length prefixes (minimum-length varints), vectors and
// optionals.
//
// A wire struct declares its fields once, as a tuple of member pointers:
//
//     struct Lifetime {
//         uint64_t not_before = 0;
//         uint64_t not_after = 0;
//         static constexpr auto wire_fields =
//             std::make_tuple(&Lifetime::not_before, &Lifetime::not_after);
//     };
//
// and encode()/decode() derive both directions from that declaration. A type
// whose layout depends on a selector (a variant) provides the two members
// `void encode_to(Writer&) const` and `void decode_from(Reader&)` instead.
// A type whose layout depends on a field of an enclosing struct (a content
// type, say) provides encode_to() and a decode_from(Reader&, context) that
// the enclosing struct calls; the generic decode() does not reach it.
//
// An enum whose values form a closed set declares `bool wire_valid(E)` in its
// namespace; decode() refuses the values it rejects. Enums without it (the
// registries that grow: extension types, cipher suites, ...) take any value.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "mls/bytes.h"

namespace mls {

class Writer {
public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { uint_be(v, 2); }
    void u32(uint32_t v) { uint_be(v, 4); }
    void u64(uint64_t v) { uint_be(v, 8); }
    void raw(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
    void raw(const Bytes& b) { raw(b.data(), b.size()); }
    void varint(uint64_t v);
    // opaque<V>: a varint length, then the bytes.
    void opaque(const uint8_t* p, size_t n) { varint(n); raw(p, n); }
    void opaque(const Bytes& b) { opaque(b.data(), b.size()); }
    // For an opaque whose content is written in place: mark() before the
    // content, prefix_length() after it puts the varint length in front.
    size_t mark() const { return out_.size(); }
    void prefix_length(size_t mark);

    const Bytes& bytes() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    void uint_be(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out_.push_back(uint8_t(v >> (8 * i)));
    }
    Bytes out_;
};

// Reads from the front of a byte span. Every read checks the length against
// what remains and throws Error instead of reading past the end.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    explicit Reader(const Bytes& in) : in_(in.data(), in.size()) {}

    uint8_t u8() { return uint8_t(uint_be(1)); }
    uint16_t u16() { return uint16_t(uint_be(2)); }
    uint32_t u32() { return uint32_t(uint_be(4)); }
    uint64_t u64() { return uint_be(8); }
    uint64_t varint();
    std::span<const uint8_t> raw(size_t n);
    Bytes opaque() {
        auto s = raw(length());
        return Bytes(s.begin(), s.end());
    }
    // The reader of one length-prefixed vector's contents.
    Reader sub() { return Reader(raw(length())); }

    bool empty() const { return pos_ == in_.size(); }
    size_t remaining() const { return in_.size() - pos_; }
    size_t position() const { return pos_; }

private:
    size_t length();
    uint64_t uint_be(size_t n);
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

template <class T>
concept WireFields = requires { T::wire_fields; };
template <class T>
concept WireCustom = requires(const T& c, T& m, Writer& w, Reader& r) {
    c.encode_to(w);
    m.decode_from(r);
};
template <class T>
concept WireCustomEncode = requires(const T& c, Writer& w) { c.encode_to(w); };
template <class T>
concept WireClosedEnum = std::is_enum_v<T> && requires(T e) {
    { wire_valid(e) } -> std::same_as<bool>;
};

template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_byte_array : std::false_type {};
template <size_t N> struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};

// The most elements a decoded vector<T> may hold, for element types whose
// wire form is far smaller than what they take in memory (a blank tree node
// is one byte on the wire): the decoder refuses the vector once it passes
// the limit, before taking more memory. 0: no limit but the input's length.
template <class T> struct wire_max_elements : std::integral_constant<size_t, 0> {};

template <class T> void encode(Writer& w, const T& v);
template <class T> void decode(Reader& r, T& v);

template <class T>
void encode(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        w.u8(v ? 1 : 0);
    } else if constexpr (std::is_enum_v<T>) {
        encode(w, static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        w.u8(v);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        w.u16(v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        w.u32(v);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        w.u64(v);
    } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, Secret>) {
        w.opaque(v.data(), v.size());
    } else if constexpr (is_byte_array<T>::value) {
        w.raw(v.data(), v.size());
    } else if constexpr (is_vector<T>::value) {
        // Written in place, without a buffer of its own: encoding runs
        // through nested vectors for every node of a tree it hashes.
        const size_t start = w.mark();
        for (const auto& e : v) encode(w, e);
        w.prefix_length(start);
    } else if constexpr (is_optional<T>::value) {
        w.u8(v ? 1 : 0);
        if (v) encode(w, *v);
    } else if constexpr (WireCustomEncode<T>) {
        v.encode_to(w);
    } else if constexpr (WireFields<T>) {
        std::apply([&](auto... m) { (encode(w, v.*m), ...); }, T::wire_fields);
    } else {
        static_assert(sizeof(T) == 0, "no wire encoding for this type");
    }
}

template <class T>
void decode(Reader& r, T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        uint8_t b = r.u8();
        if (b > 1) throw Error("codec: invalid boolean");
        v = b == 1;
    } else if constexpr (std::is_enum_v<T>) {
        std::underlying_type_t<T> u{};
        decode(r, u);
        v = static_cast<T>(u);
        if constexpr (WireClosedEnum<T>) {
            if (!wire_valid(v)) throw Error("codec: invalid enum value " + std::to_string(u));
        }
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        v = r.u8();
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        v = r.u16();
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        v = r.u32();
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        v = r.u64();
    } else if constexpr (std::is_same_v<T, Bytes>) {
        v = r.opaque();
    } else if constexpr (std::is_same_v<T, Secret>) {
        v = Secret(r.opaque());
    } else if constexpr (is_byte_array<T>::value) {
        auto s = r.raw(v.size());
        std::copy(s.begin(), s.end(), v.begin());
    } else if constexpr (is_vector<T>::value) {
        Reader inner = r.sub();
        v.clear();
        constexpr size_t limit = wire_max_elements<typename T::value_type>::value;
        while (!inner.empty()) {
            if constexpr (limit > 0) {
                if (v.size() == limit) throw Error("codec: too many elements in a vector");
            }
            typename T::value_type e{};
            decode(inner, e);
            v.push_back(std::move(e));
        }
    } else if constexpr (is_optional<T>::value) {
        uint8_t present = r.u8();
        if (present > 1) throw Error("codec: invalid optional");
        if (present) {
            typename T::value_type e{};
            decode(r, e);
            v = std::move(e);
        } else {
            v.reset();
        }
    } else if constexpr (WireCustom<T>) {
        v.decode_from(r);
    } else if constexpr (WireFields<T>) {
        std::apply([&](auto... m) { (decode(r, v.*m), ...); }, T::wire_fields);
    } else {
        static_assert(sizeof(T) == 0, "no wire decoding for this type");
    }
}

template <class T>
Bytes encode(const T& v) {
    Writer w;
    encode(w, v);
    return w.take();
}

// Decodes one T from the start of the input; bytes after it are ignored.
template <class T>
T decode_prefix(std::span<const uint8_t> in, size_t* consumed = nullptr) {
    Reader r(in);
    T v{};
    decode(r, v);
    if (consumed) *consumed = r.position();
    return v;
}

// Decodes one T that must span the whole input.
template <class T>
T decode_exact(std::span<const uint8_t> in) {
    Reader r(in);
    T v{};
    decode(r, v);
    if (!r.empty()) throw Error("codec: trailing bytes");
    return v;
}

}  // namespace mls
