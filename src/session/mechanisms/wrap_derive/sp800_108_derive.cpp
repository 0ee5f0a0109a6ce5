/*
 * Derives a key from a base key on an HSM in two stages. A preliminary pass checks the session,
 * the base key's availability and that a connection to an HSM holding it can be had, so that a
 * hopeless call ends before a creation starts. The derivation then runs as the creation step of
 * the common key creation flow, which turns the returned handle and connection into a key object.
 * Errors of the step cross that flow in a box and are unpacked at the end, so callers get the
 * mechanism's own error.
 */
#include "session/mechanisms/wrap_derive/sp800_108_derive.hpp"

#include <utility>

#include "codec/key_commands.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/availability/key_command.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/metrics.hpp"
#include "session/core/request_driver.hpp"
#include "session/mechanisms/cipher/key_handle_command.hpp"
#include "session/mechanisms/wrap_derive/sp800_108_conversions.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

constexpr std::string_view kSp800108Target = kSp800108DeriveLogTarget;

// The request carries the template; it is laid out in secret memory, and leaves it only
// for the driver's plain request, as the derived key's template holds no key material
// (the derive modes refuse Value).
marshaling::HsmRequest sp800_108_plain_request(marshaling::SecretHsmRequest& request) {
    // Header, extended header and payload are copied into ordinary buffers, so from here on the
    // request no longer has the protection of secret memory.
    const auto ext = request.extended_header();
    const auto payload = request.payload();
    return marshaling::HsmRequest(request.header(), marshaling::Bytes(ext.begin(), ext.end()),
                                  marshaling::Bytes(payload.begin(), payload.end()));
}

// The mechanism's own error travels boxed through the common flow and comes out whole.
Sp800108DeriveError sp800_108_from_creation(const KeyCreationError& error) {
    // The creation step boxes its failures as Internal. A request refused for its parameters, for
    // example, becomes InvalidSp800_108Data, travels as KeyCreationError Internal, and is returned
    // here as InvalidSp800_108Data again. An Internal error holding anything else goes on to the
    // carry-over below.
    if (error.kind() == KeyCreationError::Kind::Internal) {
        if (const auto* own = dynamic_cast<const Sp800108DeriveError*>(error.payload_error())) return *own;
    }
    // These are the variants carried across by name; Internal is listed for boxed errors that did
    // not come from the derivation itself.
    return core::carry_over<Sp800108DeriveError>(
        error, {"Attribute", "Authentication", "Device", "Provider", "Session", "KeyCreation", "Internal"});
}

}  // namespace

// Named, not anonymous: the driver's coroutine frames hold the record.
namespace sp800_108_derive_detail {

// A derivation creates a key: never sent twice.
struct Sp800108DeriveCommand {
    using Error = Sp800108DeriveError;
    // NotRepeatable matters when a connection fails after sending: the HSM may already have
    // created the key, and a second send could leave an extra one behind.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kSp800108Target,
        .received = "Successfully received response for SP800-108 key derivation",
    };

    // Starts as 0 and has to hold the base key's handle before request() runs; the KeyHandleInto
    // wrapper in derive_key_inner is there to supply it.
    std::uint64_t key_handle = 0;
    codec::Sp800108Prf prf;
    codec::Sp800108Parameters parameters;
    std::vector<core::Attribute> attributes;
    codec::SubTemplateMap sub_templates;

    // Const and without moves from the fields, so building a request leaves the command intact.
    // The session handle is a parameter, not a field, because it belongs to the connection chosen
    // for the attempt.
    [[nodiscard]] std::expected<marshaling::HsmRequest, Sp800108DeriveError> request(std::uint32_t session_handle) const {
        auto request = codec::create_sp800_108_derive_request(session_handle, key_handle, prf, parameters, attributes,
                                                              sub_templates);
        // A refusal by the codec ends the attempt here, before there is a request to send.
        if (!request) return std::unexpected(session::sp800_108_error_from_request_error(std::move(request.error())));
        return sp800_108_plain_request(*request);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_sp800_108_derive_response(std::move(response));
    }
    static Sp800108DeriveError error(CommandFailure<Sp800108DeriveError, core::FirmwareError> failure) {
        // One handler for each source of failure: the request refused above, which is already
        // converted, the firmware's answer, the choice of a connection, and the connection itself.
        return failure.read(
            [](Sp800108DeriveError e) -> Sp800108DeriveError { return e; },
            [](core::FirmwareError e) -> Sp800108DeriveError {
                return session::sp800_108_error_from_firmware_error(std::move(e));
            },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace sp800_108_derive_detail

// Runs inside the creation flow. It does not reuse the connection found by the preliminary checks,
// as run_key_command makes its own choice for the base key.
asio::awaitable<std::expected<CreatedObject, Sp800108DeriveError>> derive_key_inner(HsmKey base_key, codec::Sp800108Prf prf,
                                                                                    codec::Sp800108Parameters parameters,
                                                                                    CreationInput input) {
    // The input is a by-value parameter and so lives in the coroutine frame, which keeps the
    // session it holds alive across the co_await below.
    const auto& session = input.session->internal();
    platform::log(LogLevel::trace, kSp800108Target, "Successfully retrieved base HSM key");
    // The 0 only fills the handle's place. Attributes and sub-templates are copied from the input,
    // while the parameters are no longer needed here and are moved.
    KeyHandleInto<sp800_108_derive_detail::Sp800108DeriveCommand> make{
        {0, prf, std::move(parameters), input.attributes, input.sub_templates}, kSp800108Target, "Base HSM key handle is {}"};
    auto derived = co_await run_key_command(session, std::move(base_key), std::move(make));
    if (!derived) co_return std::unexpected(std::move(derived.error()));
    const std::uint64_t* handle = &derived->value;
    platform::log(LogLevel::trace, kSp800108Target, "Derived HSM key handle is {}", *handle);
    // The handle goes back together with the connection that made it, since the creation flow
    // needs to know on which HSM the new key exists.
    co_return CreatedObject{*handle, std::move(derived->connection)};
}

asio::awaitable<std::expected<HsmKey, Sp800108DeriveError>> sp800_108_derive_key(ProviderKeyBuilder builder, HsmKey base_key,
                                                                                codec::Sp800108Prf prf,
                                                                                codec::Sp800108Parameters parameters) {
    {
        // The builder holds the session weakly, so it may be gone by now. The strong reference and
        // the connection found below last only to the end of this block and are released before
        // the creation flow starts.
        auto session = builder.provider_session.lock();
        if (!session) {
            co_return std::unexpected(core::to_operation_error<Sp800108DeriveError>(
                core::SessionError(core::SessionErrorKind::SessionHandleInvalid)));
        }
        platform::log(LogLevel::trace, kSp800108Target, "Successfully retrieved provider session");
        // Deriving creates a key, which a read-only session may not do; refusing here avoids any
        // traffic for it.
        if (!session->is_read_write()) {
            co_return std::unexpected(
                core::to_operation_error<Sp800108DeriveError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
        }
        platform::log(LogLevel::trace, kSp800108Target, "Successfully retrieved base HSM key");
        auto base_handle = co_await require_key_available<Sp800108DeriveError>(session->internal(), base_key);
        if (!base_handle) co_return std::unexpected(std::move(base_handle.error()));
        platform::log(LogLevel::trace, kSp800108Target, "Base HSM key handle is {}", *base_handle);
        // This connection serves the checks and the log lines only. An HSM that cannot be reached,
        // or a connection without a session handle, is thus reported before the creation begins.
        auto connection = co_await choose_connection_for_key(session->internal(), base_key);
        if (!connection) {
            co_return std::unexpected(get_hsm_connection_error_into_op_error<Sp800108DeriveError>(connection.error(), false));
        }
        platform::log(LogLevel::trace, kSp800108Target, "Successfully retrieved HSM Connection of the given base HSM key");
        auto session_handle = (*connection)->get_session_handle();
        if (!session_handle) {
            co_return std::unexpected(core::to_operation_error<Sp800108DeriveError>(std::move(session_handle.error())));
        }
        platform::log(LogLevel::trace, kSp800108Target, "HSM session handle is {}", *session_handle);
        platform::log(LogLevel::trace, kSp800108Target, "Doing SP800-108 Key Derivation with HSM: {}.",
                      (*connection)->display());
    }
    // The step owns copies of the key, the function and the parameters, so it does not depend on
    // the locals of this coroutine.
    CreationStep step = [base_key, prf, parameters](CreationInput input)
        -> asio::awaitable<std::expected<CreatedObject, KeyCreationError>> {
        // The coroutine is an inner lambda without captures. Its arguments are copied into its own
        // frame, whereas captures would stay in the closure and dangle if the step were destroyed
        // while the coroutine is suspended. The captures are passed as copies, so the step can be
        // called again.
        return [](HsmKey base, codec::Sp800108Prf f, codec::Sp800108Parameters p,
                  CreationInput in) -> asio::awaitable<std::expected<CreatedObject, KeyCreationError>> {
            auto made = co_await derive_key_inner(std::move(base), f, std::move(p), std::move(in));
            // The flow knows only KeyCreationError, so the derivation's error is boxed as
            // Internal; sp800_108_from_creation relies on exactly this form to find it again.
            if (!made) co_return std::unexpected(core::internal_error<KeyCreationError>(core::InnerErrorBox(std::move(made.error()))));
            co_return std::move(*made);
        }(base_key, prf, parameters, std::move(input));
    };
    auto key = co_await create_key_internal(builder, std::move(step));
    if (!key) co_return std::unexpected(sp800_108_from_creation(key.error()));
    platform::log(LogLevel::trace, kSp800108Target, "Successfully derived the key: {}.", key->debug());
    co_return std::move(*key);
}

}  // namespace velmora::session
