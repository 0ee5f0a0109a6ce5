#include "session/admin/mtls_trust_anchors.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "async/join.hpp"
#include "codec/policy_commands.hpp"
#include "codec/response_checks.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/quorum_services.hpp"
#include "session/core/session_state.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/quorum/partition_quorum.hpp"
#include "tls/certificate_checks.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

using AnchorList = std::vector<TrustAnchorPerConnection>;
using AnchorListResult = std::expected<AnchorList, ListTrustAnchorsError>;
using RegisterResult = std::expected<void, RegisterTrustAnchorError>;
using DeregisterResult = std::expected<void, DeregisterTrustAnchorError>;

RegisterTrustAnchorError register_error_from_check(tls::CertificateError error) {
    using Check = tls::CertificateError::Kind;
    using Kind = codec::RegisterTrustAnchorErrorKind;
    const Check kind = error.kind();
    if (kind == Check::OpensslInternal) {
        return core::to_operation_error<RegisterTrustAnchorError>(
            core::ProviderError::internal(tls::CertificateInnerError(std::move(error))));
    }
    Kind target = Kind::InvalidCertificate;
    if (kind == Check::CertificateExpired) target = Kind::ExpiredCertificate;
    if (kind == Check::UnsupportedSignatureAlgorithm) target = Kind::UnsupportedSignatureAlgorithm;
    return RegisterTrustAnchorError(target, core::payload(core::cause(tls::CertificateInnerError(std::move(error)))));
}

bool is_verification_failure(const core::FirmwareError& error) {
    return error.kind() == core::FirmwareErrorKind::Certificate &&
           error.certificate_error().kind() == core::FirmwareCertificateError::Kind::VerificationFailed;
}

template <class Op>
std::optional<Op> shared_firmware_error(const core::FirmwareError& error) {
    using Fw = core::FirmwareErrorKind;
    switch (error.kind()) {
        case Fw::UserNotLoggedIn:
            return core::to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case Fw::FunctionFailed: return core::to_operation_error<Op>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case Fw::DeviceFailure: return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case Fw::OfficerNotLoggedIn: return Op(Op::Kind::AdminNotLoggedIn);
        default: return std::nullopt;
    }
}

template <class Op>
Op read_only_error() {
    return core::to_operation_error<Op>(core::SessionError(core::SessionErrorKind::SessionReadOnly));
}
template <class Op>
Op disconnected() {
    return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

}  // namespace

ListTrustAnchorsError anchor_list_error_from_firmware(core::FirmwareError error) {
    using Fw = core::FirmwareErrorKind;
    if (error.kind() == Fw::FunctionFailed) {
        return core::to_operation_error<ListTrustAnchorsError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
    }
    if (error.kind() == Fw::DeviceFailure) {
        return core::to_operation_error<ListTrustAnchorsError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
    }
    return core::to_operation_error<ListTrustAnchorsError>(std::move(error));
}

RegisterTrustAnchorError register_error_from_firmware(core::FirmwareError error) {
    if (auto shared = shared_firmware_error<RegisterTrustAnchorError>(error)) return std::move(*shared);
    if (is_verification_failure(error) || error.kind() == core::FirmwareErrorKind::InvalidInputData) {
        return RegisterTrustAnchorError(codec::RegisterTrustAnchorErrorKind::InvalidCertificate,
                                        core::payload(core::cause(std::move(error))));
    }
    return core::to_operation_error<RegisterTrustAnchorError>(std::move(error));
}

DeregisterTrustAnchorError deregister_error_from_firmware(core::FirmwareError error) {
    if (auto shared = shared_firmware_error<DeregisterTrustAnchorError>(error)) return std::move(*shared);
    if (error.kind() == core::FirmwareErrorKind::InvalidInputData) {
        return DeregisterTrustAnchorError(codec::DeregisterTrustAnchorErrorKind::CertificateReferenceInvalid);
    }
    if (error.kind() == core::FirmwareErrorKind::SessionNotAllowed) {
        return DeregisterTrustAnchorError(codec::DeregisterTrustAnchorErrorKind::CertificateInUse);
    }
    return core::to_operation_error<DeregisterTrustAnchorError>(std::move(error));
}

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace mtls_trust_anchors_detail {

// What each anchor command logs when its HSM refuses it.
struct TrustAnchorRefusal {
    const connection::HsmConnection* on = nullptr;

    template <class Op>
    void refused(const connection::HsmConnection& connection, const Op& error) const {
        platform::log(LogLevel::err, kTrustAnchorLogTarget, "Received error on connection {}:{}", connection.display(),
                      error.display());
    }
};

// The anchor in one slot.
struct GetTrustAnchorCommand : TrustAnchorRefusal {
    using Error = ListTrustAnchorsError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kTrustAnchorLogTarget,
        .received = "Processing list mtls trust anchors response",
        .refusal_line = true,
    };

    std::uint32_t slot = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kTrustAnchorLogTarget,
                      "Generating a list mtls trust anchors request packet to send over e2e on connection {}",
                      on->display());
        auto request = codec::create_get_trust_anchor_request(session_handle, slot);
        if (request) {
            platform::log(LogLevel::trace, kTrustAnchorLogTarget,
                          "Sending list mtls trust anchors request over e2e on connection {}", on->display());
        }
        return request;
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_get_trust_anchor_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return anchor_list_error_from_firmware(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

struct RegisterTrustAnchorCommand : TrustAnchorRefusal {
    using Error = RegisterTrustAnchorError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kTrustAnchorLogTarget,
        .received = "Processing register mtls certificate response",
        .refusal_line = true,
    };

    std::string_view certificate;
    std::uint32_t slot = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kTrustAnchorLogTarget,
                      "Generating a register mtls certificate request packet to send over e2e on connection {}",
                      on->display());
        std::vector<std::uint8_t> bytes(certificate.begin(), certificate.end());
        auto request = codec::create_register_trust_anchor_request(session_handle, std::move(bytes), slot, kTrustAnchorVersion);
        if (request) {
            platform::log(LogLevel::trace, kTrustAnchorLogTarget,
                          "Sending register mtls certificate request over e2e on connection {}", on->display());
        }
        return request;
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_status_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return register_error_from_firmware(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

struct DeregisterTrustAnchorCommand : TrustAnchorRefusal {
    using Error = DeregisterTrustAnchorError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kTrustAnchorLogTarget,
        .received = "Processing deregister mtls certificate response",
        .refusal_line = true,
    };

    std::uint32_t slot = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kTrustAnchorLogTarget,
                      "Generating a deregister mtls certificate request packet to send over e2e on connection {}",
                      on->display());
        platform::log(LogLevel::debug, kTrustAnchorLogTarget, "Attempting to deregister mtls certificate with reference {}",
                      slot);
        auto request = codec::create_deregister_trust_anchor_request(session_handle, slot);
        if (request) {
            platform::log(LogLevel::trace, kTrustAnchorLogTarget,
                          "Sending deregister mtls certificate request over e2e on connection {}", on->display());
        }
        return request;
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_status_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return deregister_error_from_firmware(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace mtls_trust_anchors_detail
using mtls_trust_anchors_detail::GetTrustAnchorCommand;
using mtls_trust_anchors_detail::RegisterTrustAnchorCommand;
using mtls_trust_anchors_detail::DeregisterTrustAnchorCommand;

namespace {

asio::awaitable<AnchorListResult> list_trust_anchors_on_connection(std::shared_ptr<connection::HsmConnection> connection) {
    platform::log(LogLevel::debug, kTrustAnchorLogTarget, "List mtls trust anchors on connection: {}",
                  connection->display());
    AnchorList found;
    for (std::uint32_t slot = 1; slot <= kTrustAnchorSlotCount; ++slot) {
        auto anchor = co_await run_command_on(*connection, GetTrustAnchorCommand{{connection.get()}, slot});
        if (!anchor) co_return std::unexpected(std::move(anchor.error()));
        if (!*anchor) {
            platform::log(LogLevel::debug, kTrustAnchorLogTarget, "Requested Slot is empty on connection {}",
                          connection->display());
            continue;
        }
        platform::log(LogLevel::info, kTrustAnchorLogTarget, "Successfully list mtls trust anchor on connection {}",
                      connection->display());
        found.push_back(TrustAnchorPerConnection{std::move((*anchor)->certificate), slot, (*anchor)->version});
    }
    co_return found;
}

asio::awaitable<RegisterResult> register_trust_anchor_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                                                    std::string certificate, std::uint32_t slot) {
    platform::log(LogLevel::debug, kTrustAnchorLogTarget, "Register mtls trust anchor certificate on connection: {}",
                  connection->display());
    auto done = co_await run_command_on(*connection, RegisterTrustAnchorCommand{{connection.get()}, certificate, slot});
    if (!done) co_return std::unexpected(std::move(done.error()));
    platform::log(LogLevel::info, kTrustAnchorLogTarget, "Successfully registered mtls certificate on connection {}",
                  connection->display());
    co_return RegisterResult{};
}

asio::awaitable<DeregisterResult> deregister_trust_anchor_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, TrustAnchorInputData input) {
    platform::log(LogLevel::debug, kTrustAnchorLogTarget, "Deregister mtls trust anchor certificate on connection: {}",
                  connection->display());
    const auto* slot = std::get_if<std::uint32_t>(&input);
    if (slot == nullptr) {
        co_return std::unexpected(core::to_operation_error<DeregisterTrustAnchorError>(
            core::ProviderError::operation_not_implemented("TrustAnchorInputData::Certificate is not implemented")));
    }
    auto done = co_await run_command_on(*connection, DeregisterTrustAnchorCommand{{connection.get()}, *slot});
    if (!done) co_return std::unexpected(std::move(done.error()));
    platform::log(LogLevel::info, kTrustAnchorLogTarget, "Successfully deregistered mtls certificate on connection {}",
                  connection->display());
    co_return DeregisterResult{};
}

}  // namespace

std::vector<MtlsTrustAnchor> merge_trust_anchor_lists(std::span<const std::vector<TrustAnchorPerConnection>> lists) {
    struct Merged {
        std::optional<std::string> certificate;
        std::optional<std::uint32_t> version;
        std::size_t count = 0;
    };
    std::map<std::uint32_t, Merged> slots;
    for (const auto& list : lists) {
        for (const TrustAnchorPerConnection& entry : list) {
            auto [it, first] = slots.try_emplace(entry.slot_id, Merged{entry.certificate, entry.version, 0});
            Merged& m = it->second;
            ++m.count;
            if (first) continue;
            if (m.certificate && *m.certificate != entry.certificate) m.certificate.reset();
            if (m.version && *m.version != entry.version) m.version.reset();
        }
    }
    std::vector<MtlsTrustAnchor> out;
    for (auto& [slot, m] : slots) {
        const bool partial = m.count != lists.size() || !m.certificate || !m.version;
        out.push_back(MtlsTrustAnchor{std::move(m.certificate), m.version, slot, partial});
    }
    return out;
}

std::expected<std::uint32_t, RegisterTrustAnchorError> choose_trust_anchor_slot(std::span<const MtlsTrustAnchor> listed,
                                                                               std::string_view certificate) {
    for (const MtlsTrustAnchor& anchor : listed) {
        if (!anchor.certificate || *anchor.certificate != certificate) continue;
        if (!anchor.partial_coverage) {
            return std::unexpected(RegisterTrustAnchorError(codec::RegisterTrustAnchorErrorKind::DuplicateCertificate));
        }
        return anchor.slot_id;
    }
    if (listed.size() < kTrustAnchorSlotCount) {
        for (std::uint32_t slot = 1; slot <= kTrustAnchorSlotCount; ++slot) {
            const bool used = std::ranges::any_of(listed, [slot](const MtlsTrustAnchor& a) { return a.slot_id == slot; });
            if (!used) return slot;
        }
    }
    return std::unexpected(RegisterTrustAnchorError(codec::RegisterTrustAnchorErrorKind::MaximumCertificateRegistered));
}

asio::awaitable<std::expected<std::vector<MtlsTrustAnchor>, ListTrustAnchorsError>> list_mtls_trust_anchors(
    SessionState& session) {
    auto allowed = check_server_feature<ListTrustAnchorsError>(session.internal(), cluster::Feature::MtlsConfiguration,
                                                               "list trust anchors");
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    // No HSM asked is no listing: an empty answer would read as "no anchors".
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections || connections->empty()) co_return std::unexpected(disconnected<ListTrustAnchorsError>());
    std::vector<asio::awaitable<AnchorListResult>> steps;
    for (const auto& c : *connections) steps.push_back(list_trust_anchors_on_connection(c));
    auto results = co_await async::join_all(std::move(steps));
    std::vector<AnchorList> lists;
    for (auto& r : results) {
        if (!r) co_return std::unexpected(std::move(r.error()));
        lists.push_back(std::move(*r));
    }
    co_return merge_trust_anchor_lists(lists);
}

asio::awaitable<std::expected<MtlsTrustAnchor, RegisterTrustAnchorError>> register_mtls_trust_anchor(
    SessionState& session, std::string certificate, std::optional<core::QuorumApproval> approval) {
    if (session.is_read_only()) co_return std::unexpected(read_only_error<RegisterTrustAnchorError>());
    auto allowed = check_server_feature<RegisterTrustAnchorError>(
        session.internal(), cluster::Feature::MtlsConfiguration, "register trust anchor");
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (certificate.size() > kMaxTrustAnchorCertificateLength) {
        co_return std::unexpected(RegisterTrustAnchorError(codec::RegisterTrustAnchorErrorKind::OversizedCertificate));
    }
    if (co_await get_logged_in_user_type(session.internal()) == 0) {
        co_return std::unexpected(core::to_operation_error<RegisterTrustAnchorError>(
            core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn)));
    }
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections || connections->empty()) co_return std::unexpected(disconnected<RegisterTrustAnchorError>());
    // The certificate, the duplicate and the free slot are settled before an approval is made.
    auto parsed = tls::check_certificates_valid(certificate);
    if (!parsed) co_return std::unexpected(register_error_from_check(std::move(parsed.error())));
    if (auto strong = tls::check_certificate_signature_algorithms(*parsed); !strong) {
        co_return std::unexpected(register_error_from_check(std::move(strong.error())));
    }
    auto listed = co_await list_mtls_trust_anchors(session);
    if (!listed) co_return std::unexpected(operation_error_from_anchor_listing<RegisterTrustAnchorError>(listed.error()));
    auto slot = choose_trust_anchor_slot(*listed, certificate);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    auto approvals = partition_approvals(session);
    auto quorum = co_await partition_quorum_step(session, std::move(approval), approvals, kTrustAnchorLogTarget);
    if (!quorum) co_return std::unexpected(quorum_step_error_into<RegisterTrustAnchorError>(std::move(quorum.error())));
    std::vector<asio::awaitable<RegisterResult>> steps;
    for (const auto& c : *connections) steps.push_back(register_trust_anchor_on_connection(c, certificate, *slot));
    auto results = co_await async::join_all(std::move(steps));
    for (auto& r : results) {
        if (!r) {
            co_await approvals.withdraw(kTrustAnchorLogTarget);
            co_return std::unexpected(std::move(r.error()));
        }
    }
    approvals.forget();
    co_return MtlsTrustAnchor{std::move(certificate), kTrustAnchorVersion, *slot, false};
}

asio::awaitable<std::expected<void, DeregisterTrustAnchorError>> deregister_mtls_trust_anchor(
    SessionState& session, TrustAnchorInputData input, std::optional<core::QuorumApproval> approval) {
    if (session.is_read_only()) co_return std::unexpected(read_only_error<DeregisterTrustAnchorError>());
    auto allowed = check_server_feature<DeregisterTrustAnchorError>(
        session.internal(), cluster::Feature::MtlsConfiguration, "deregister trust anchor");
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (co_await get_logged_in_user_type(session.internal()) == 0) {
        co_return std::unexpected(core::to_operation_error<DeregisterTrustAnchorError>(
            core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn)));
    }
    // What every HSM would refuse alike is refused before an approval is made.
    const auto* slot = std::get_if<std::uint32_t>(&input);
    if (slot == nullptr) {
        co_return std::unexpected(core::to_operation_error<DeregisterTrustAnchorError>(
            core::ProviderError::operation_not_implemented("TrustAnchorInputData::Certificate is not implemented")));
    }
    if (auto request = codec::create_deregister_trust_anchor_request(0, *slot); !request) {
        co_return std::unexpected(core::to_operation_error<DeregisterTrustAnchorError>(
            core::ProviderError::internal(std::move(request.error()))));
    }
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections || connections->empty()) co_return std::unexpected(disconnected<DeregisterTrustAnchorError>());
    auto approvals = partition_approvals(session);
    auto quorum = co_await partition_quorum_step(session, std::move(approval), approvals, kTrustAnchorLogTarget);
    if (!quorum) co_return std::unexpected(quorum_step_error_into<DeregisterTrustAnchorError>(std::move(quorum.error())));
    std::vector<asio::awaitable<DeregisterResult>> steps;
    for (const auto& c : *connections) steps.push_back(deregister_trust_anchor_on_connection(c, input));
    auto results = co_await async::join_all(std::move(steps));
    for (auto& r : results) {
        if (!r) {
            co_await approvals.withdraw(kTrustAnchorLogTarget);
            co_return std::unexpected(std::move(r.error()));
        }
    }
    approvals.forget();
    co_return DeregisterResult{};
}

}  // namespace velmora::session
