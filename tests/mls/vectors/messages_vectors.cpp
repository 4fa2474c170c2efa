#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "mls/messages.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using mls::Bytes;
using mls::ContentType;
using mls::WireFormat;
using Span = std::span<const uint8_t>;

template <class T>
Bytes reencode(Span in) {
    return mls::encode(mls::decode_exact<T>(in));
}

template <class T>
size_t decode_prefix_consumed(Span in) {
    size_t consumed = 0;
    (void)mls::decode_prefix<T>(in, &consumed);
    return consumed;
}

// One field of a messages.json entry and the type it holds.
struct Field {
    const char* name;
    Bytes (*reencode)(Span);
    size_t (*decode_prefix)(Span);
    // For MLSMessage fields: the wire format and, for framed messages, the
    // content type the field must carry.
    std::optional<WireFormat> wire_format = std::nullopt;
    std::optional<ContentType> content_type = std::nullopt;
};

template <class T>
Field field(const char* name) {
    return {name, &reencode<T>, &decode_prefix_consumed<T>};
}

Field message(const char* name, WireFormat wf, std::optional<ContentType> ct = std::nullopt) {
    Field f = field<mls::MLSMessage>(name);
    f.wire_format = wf;
    f.content_type = ct;
    return f;
}

const Field kFields[] = {
    message("mls_welcome", WireFormat::mls_welcome),
    message("mls_group_info", WireFormat::mls_group_info),
    message("mls_key_package", WireFormat::mls_key_package),
    field<mls::RatchetTree>("ratchet_tree"),
    field<mls::GroupSecrets>("group_secrets"),
    field<mls::Add>("add_proposal"),
    field<mls::Update>("update_proposal"),
    field<mls::Remove>("remove_proposal"),
    field<mls::PreSharedKey>("pre_shared_key_proposal"),
    field<mls::ReInit>("re_init_proposal"),
    field<mls::ExternalInit>("external_init_proposal"),
    field<mls::GroupContextExtensions>("group_context_extensions_proposal"),
    field<mls::Commit>("commit"),
    message("public_message_application", WireFormat::mls_public_message, ContentType::application),
    message("public_message_proposal", WireFormat::mls_public_message, ContentType::proposal),
    message("public_message_commit", WireFormat::mls_public_message, ContentType::commit),
    message("private_message", WireFormat::mls_private_message),
};

// Every object decodes exactly, re-encodes to the same bytes, and ignores
// (decode_prefix) or refuses (decode_exact) a trailing byte.
TEST(Messages, EveryObjectDecodesAndReencodes) {
    VECTORS_LOAD_OR_SKIP(cases, "messages.json");
    ASSERT_EQ(cases.size(), 300u);
    for (size_t i = 0; i < cases.size(); ++i) {
        for (const Field& f : kFields) {
            SCOPED_TRACE("entry " + std::to_string(i) + " field " + f.name);
            const Bytes in = vectors::hex(cases[i].at(f.name));
            try {
                EXPECT_EQ(mls::to_hex(f.reencode(in)), mls::to_hex(in));
                Bytes longer = in;
                longer.push_back(0);
                EXPECT_EQ(f.decode_prefix(longer), in.size());
                EXPECT_THROW(f.reencode(longer), mls::Error);
            } catch (const mls::Error& e) {
                ADD_FAILURE() << "refused: " << e.what();
                continue;
            }
            if (f.wire_format) {
                auto msg = mls::decode_exact<mls::MLSMessage>(in);
                EXPECT_EQ(msg.wire_format(), *f.wire_format);
                if (f.content_type) {
                    EXPECT_EQ(msg.content_type(), *f.content_type);
                }
            }
        }
    }
}

// Every strict prefix of every object is refused with mls::Error, also by the
// decoder that ignores trailing bytes. Each refusal is a thrown exception,
// which is slow under the sanitizers, so the entries are shared out among
// threads.
TEST(Messages, EveryStrictPrefixIsRefused) {
    VECTORS_LOAD_OR_SKIP(cases, "messages.json");
    std::vector<std::vector<Bytes>> inputs;  // [entry][field]
    for (const auto& c : cases) {
        auto& row = inputs.emplace_back();
        for (const Field& f : kFields) row.push_back(vectors::hex(c.at(f.name)));
    }

    std::mutex mu;
    std::vector<std::string> failures;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < inputs.size();) {
            for (size_t k = 0; k < std::size(kFields); ++k) {
                const Bytes& in = inputs[i][k];
                // Each prefix is copied to the end of a heap buffer, so that
                // ASan sees any read past it.
                Bytes buf(in.size());
                for (size_t n = 0; n < in.size(); ++n) {
                    std::copy(in.begin(), in.begin() + n, buf.end() - n);
                    const Span prefix(buf.data() + (buf.size() - n), n);
                    std::string failure;
                    try {
                        kFields[k].decode_prefix(prefix);
                        failure = "decoded";
                    } catch (const mls::Error&) {
                    } catch (const std::exception& e) {
                        failure = std::string("threw ") + e.what();
                    }
                    if (!failure.empty()) {
                        std::lock_guard lock(mu);
                        failures.push_back("entry " + std::to_string(i) + " " + kFields[k].name + ", prefix of " +
                                           std::to_string(n) + ": " + failure);
                    }
                }
            }
        }
    };
    std::vector<std::thread> threads(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    for (auto& t : threads) t = std::thread(work);
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures.size(), 0u);
    for (size_t i = 0; i < std::min<size_t>(failures.size(), 10); ++i) ADD_FAILURE() << failures[i];
}

// The version and the wire format select how the rest is read: values other
// than mls10 and the five wire formats are refused.
TEST(Messages, UnknownVersionOrWireFormatIsRefused) {
    VECTORS_LOAD_OR_SKIP(cases, "messages.json");
    const Bytes key_package = vectors::hex(cases[0]["mls_key_package"]);
    ASSERT_NO_THROW(mls::decode_exact<mls::MLSMessage>(key_package));
    struct Patch {
        size_t at;
        uint8_t hi, lo;
    };
    for (Patch p : {Patch{0, 0x00, 0x00}, Patch{0, 0x00, 0x02}, Patch{0, 0xff, 0xff}, Patch{2, 0x00, 0x00},
                    Patch{2, 0x00, 0x06}, Patch{2, 0xf0, 0x00}}) {
        Bytes b = key_package;
        b[p.at] = p.hi;
        b[p.at + 1] = p.lo;
        SCOPED_TRACE(mls::to_hex(Bytes(b.begin(), b.begin() + 4)));
        EXPECT_THROW(mls::decode_prefix<mls::MLSMessage>(b), mls::Error);
    }
}

}  // namespace
