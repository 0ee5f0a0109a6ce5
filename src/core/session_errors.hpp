#pragma once
// The session layer's small value types: the session number, and the printed forms of
// a session and its record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"

namespace velmora::core {

// The number a session takes from its provider's counter; displays as the bare number.
struct ProviderSessionId {
    std::uint64_t inner = 0;

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const ProviderSessionId&, const ProviderSessionId&) = default;
};

// What a session record shows of itself when printed, taken without waiting for its
// locks: an absent tracker content means its lock was held at the time.
struct SessionDebugView {
    SessionKind mode = SessionKind::ReadWrite;
    ProviderSessionId session_id;
    // The number of weak references the ephemeral key tracker holds.
    std::optional<std::size_t> ephemeral_keys;
    // The services with an approved quorum token. The tokens authorise operations, so
    // only the services are ever printed.
    std::optional<std::vector<QuorumService>> approved_services;
    bool token_tracker_poisoned = false;
    // The retry strategy's own debug form, when the session has one.
    std::optional<std::string> retry_strategy;
};

// ReadWrite(BreltonSessionInternal { provider_connection: (Weak), session_id: ..., ... })
[[nodiscard]] std::string session_debug(const SessionDebugView& view);

// "Session id: 7"
[[nodiscard]] std::string session_record_display(ProviderSessionId id);

}  // namespace velmora::core
