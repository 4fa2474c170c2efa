// Byte strings, hex, secret wiping and the library's error type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mls {

using Bytes = std::vector<uint8_t>;

// Every failure of the library: malformed input, a refused message, a bad
// signature, a crypto failure. A refused operation leaves its inputs unchanged.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Overwrites the buffer's contents with zeros in a way the compiler keeps.
void wipe(void* p, size_t n);
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); }

// A secret byte string that is wiped when dropped or overwritten.
class Secret {
public:
    Secret() = default;
    explicit Secret(Bytes b) : b_(std::move(b)) {}
    Secret(const Secret& o) : b_(o.b_) {}
    Secret(Secret&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
    Secret& operator=(const Secret& o) {
        if (this != &o) { wipe(b_); b_ = o.b_; }
        return *this;
    }
    Secret& operator=(Secret&& o) noexcept {
        if (this != &o) { wipe(b_); b_ = std::move(o.b_); o.b_.clear(); }
        return *this;
    }
    ~Secret() { wipe(b_); }

    const Bytes& bytes() const { return b_; }
    size_t size() const { return b_.size(); }
    bool empty() const { return b_.empty(); }
    const uint8_t* data() const { return b_.data(); }
    bool operator==(const Secret& o) const { return b_ == o.b_; }

private:
    Bytes b_;
};

std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
// Accepts upper and lower case; throws Error on odd length or a non-hex digit.
Bytes from_hex(std::string_view hex);

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace mls
