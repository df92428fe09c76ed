#pragma once
// How a route's server certificate is judged.

#include <string>
#include <variant>

namespace model {

struct Trust {
    struct Verified {
        bool operator==(const Verified&) const = default;
    };
    struct Pin {
        std::string pin;  // unpadded URL-safe base64 of the SHA-256 of the end-entity certificate
        bool operator==(const Pin&) const = default;
    };
    struct AnyCert {
        bool operator==(const AnyCert&) const = default;
    };

    std::variant<Verified, Pin, AnyCert> value;

    static Trust verified() { return {Verified{}}; }
    static Trust pinned(std::string pin) { return {Pin{std::move(pin)}}; }
    static Trust any_cert() { return {AnyCert{}}; }

    bool is_verified() const { return std::holds_alternative<Verified>(value); }
    bool is_any_cert() const { return std::holds_alternative<AnyCert>(value); }
    const std::string* pin() const {
        auto* p = std::get_if<Pin>(&value);
        return p ? &p->pin : nullptr;
    }
    bool operator==(const Trust&) const = default;
};

}  // namespace model
