#pragma once
// The client-authentication trust anchors of mutual TLS across the cluster: every HSM
// keeps up to two, in slots 1 and 2. Listing reads both slots of every HSM and merges
// them per slot; registering checks the PEM text locally, picks the slot (a partly
// installed copy of the same text is written again to its slot) and writes it on every
// HSM; deregistering empties a slot on every HSM. The caller keeps the session until the
// operation ends.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/policy_errors.hpp"
#include "connection/hsm_connection.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/quorum_approval.hpp"

namespace velmora::session {

class SessionState;

inline constexpr std::string_view kTrustAnchorLogTarget = "velmora_provider::ark1::session::mtls";
inline constexpr std::uint32_t kTrustAnchorSlotCount = 2;
inline constexpr std::size_t kMaxTrustAnchorCertificateLength = 6980;
inline constexpr std::uint32_t kTrustAnchorVersion = 1;

using ListTrustAnchorsError = codec::ListError;
using codec::DeregisterTrustAnchorError;
using codec::RegisterTrustAnchorError;

// One slot across the cluster. The certificate and version are present only while every
// HSM reporting the slot holds the same; partial_coverage also when fewer HSMs than were
// asked report it.
struct MtlsTrustAnchor {
    std::optional<std::string> certificate;
    std::optional<std::uint32_t> version;
    std::uint32_t slot_id = 0;
    bool partial_coverage = false;
    friend bool operator==(const MtlsTrustAnchor&, const MtlsTrustAnchor&) = default;
};

// One occupied slot as one HSM reports it.
struct TrustAnchorPerConnection {
    std::string certificate;
    std::uint32_t slot_id = 0;
    std::uint32_t version = 0;
};

// What a deregistration removes: the anchor named by its text (not offered) or its slot.
struct TrustAnchorByCertificate {
    std::string certificate;
};
using TrustAnchorInputData = std::variant<TrustAnchorByCertificate, std::uint32_t>;

// The per-slot records of the HSMs' answers (one list per HSM), ordered by slot.
[[nodiscard]] std::vector<MtlsTrustAnchor> merge_trust_anchor_lists(
    std::span<const std::vector<TrustAnchorPerConnection>> lists);

// The slot to write `certificate` to: the slot of a partly installed copy, else the
// lowest free one. A fully installed copy is DuplicateCertificate, no free slot
// MaximumCertificateRegistered.
[[nodiscard]] std::expected<std::uint32_t, RegisterTrustAnchorError> choose_trust_anchor_slot(
    std::span<const MtlsTrustAnchor> listed, std::string_view certificate);

// Works on a read-only session and without a login; no usable HSM is Device(Disconnected).
// Register and deregister make their quorum approval only once every check that needs no
// approval has passed (the certificate, its duplicate and a free slot; the input's slot),
// withdraw it when the writes then fail and have the session forget it after a success.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<MtlsTrustAnchor>, ListTrustAnchorsError>>
list_mtls_trust_anchors(SessionState& session);
[[nodiscard]] boost::asio::awaitable<std::expected<MtlsTrustAnchor, RegisterTrustAnchorError>>
register_mtls_trust_anchor(SessionState& session, std::string certificate,
                           std::optional<core::QuorumApproval> approval);
[[nodiscard]] boost::asio::awaitable<std::expected<void, DeregisterTrustAnchorError>> deregister_mtls_trust_anchor(
    SessionState& session, TrustAnchorInputData input, std::optional<core::QuorumApproval> approval);

// A failed listing inside another operation: its device or provider part as it is.
template <class Op>
[[nodiscard]] Op operation_error_from_anchor_listing(const ListTrustAnchorsError& error) {
    if (const auto* device = error.payload_as<core::DeviceError>()) return core::to_operation_error<Op>(*device);
    if (const auto* provider = error.payload_as<core::ProviderError>()) return core::to_operation_error<Op>(*provider);
    return core::to_operation_error<Op>(core::ProviderError::internal(error));
}

// The HSM's refusals of the trust anchor commands. A throttled answer is Device(Throttled);
// what has no reading of its own is boxed.
[[nodiscard]] ListTrustAnchorsError anchor_list_error_from_firmware(core::FirmwareError error);
[[nodiscard]] codec::RegisterTrustAnchorError register_error_from_firmware(core::FirmwareError error);
[[nodiscard]] codec::DeregisterTrustAnchorError deregister_error_from_firmware(core::FirmwareError error);

}  // namespace velmora::session
