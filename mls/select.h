// The `select` of the presentation language: a tag on the wire, then the
// body of the case that the tag names.
//
//     using Node = Select<Case<NodeType::leaf, LeafNode>,
//                         Case<NodeType::parent, ParentNode>>;
//
// The tag is not stored: it is the tag of the case held. Decoding refuses a
// tag that names no case. A struct whose tag lies elsewhere (in an enclosing
// struct) uses encode_body() and decode_body() around it.
#pragma once

#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "mls/codec.h"

namespace mls {

template <auto Tag, class T>
struct Case {
    static constexpr auto tag = Tag;
    using type = T;
};

// The empty case body, `struct{}`.
struct Empty {
    static constexpr auto wire_fields = std::make_tuple();
};

// The name of a tag type in error texts; each tag enum overloads it.
template <class E>
const char* wire_name(E) {
    return "select tag";
}

template <class First, class... Rest>
struct Select {
    using Tag = std::remove_cv_t<decltype(First::tag)>;
    using Variant = std::variant<typename First::type, typename Rest::type...>;

    Variant value;

    Select() = default;
    template <class U>
        requires(!std::is_same_v<std::remove_cvref_t<U>, Select> && std::is_constructible_v<Variant, U>)
    Select(U&& u) : value(std::forward<U>(u)) {}

    Tag tag() const { return kTags[value.index()]; }

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&value);
    }
    // The held case's body; Error when another case is held.
    template <class T>
    const T& get() const {
        if (const T* p = get_if<T>()) return *p;
        throw Error(std::string("wrong case of ") + wire_name(tag()) + " " + std::to_string(unsigned(tag())));
    }
    template <class T>
    T& get() {
        return const_cast<T&>(std::as_const(*this).template get<T>());
    }

    void encode_to(Writer& w) const {
        encode(w, tag());
        encode_body(w);
    }
    void decode_from(Reader& r) {
        Tag t{};
        decode(r, t);
        decode_body(r, t);
    }

    void encode_body(Writer& w) const {
        std::visit([&](const auto& body) { encode(w, body); }, value);
    }
    // Decodes the body of the case that `t` names.
    void decode_body(Reader& r, Tag t) {
        for (size_t i = 0; i < kTags.size(); ++i) {
            if (kTags[i] == t) {
                decode_case(r, i, std::make_index_sequence<kTags.size()>{});
                return;
            }
        }
        throw Error(std::string("codec: unknown ") + wire_name(t) + " " + std::to_string(unsigned(t)));
    }

private:
    static constexpr std::array<Tag, 1 + sizeof...(Rest)> kTags{First::tag, Rest::tag...};

    template <size_t... I>
    void decode_case(Reader& r, size_t i, std::index_sequence<I...>) {
        (void)((i == I && (decode(r, value.template emplace<I>()), true)) || ...);
    }
};

}  // namespace mls
