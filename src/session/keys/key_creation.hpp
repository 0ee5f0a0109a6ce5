#pragma once
// The one flow every single-key creation runs: the session must be alive and read-write,
// the template complete and filled with its mode's defaults; then the caller's step makes
// the object on one HSM, and the flow turns it into a key object, replicates it and, when
// the cluster asks for it, deletes it again unless a second HSM holds it. Once an HSM has
// made the object, any later failure removes it again (best effort) and reports the
// original error, so no key is left behind that nobody can reach.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/attribute_encoding.hpp"
#include "connection/hsm_connection.hpp"
#include "core/attribute.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kCreateKeyInternalLogTarget =
    "velmora_provider::ark1::session::key_management::provider_key_builder::create_key_internal";

// What the step made: the new object's handle and the connection of the HSM holding it.
struct CreatedObject {
    std::uint64_t handle = 0;
    std::shared_ptr<connection::HsmConnection> connection;
};

// What the step is given: the live session and the template, taken out of the builder.
struct CreationInput {
    std::shared_ptr<SessionState> session;
    std::optional<std::vector<std::string>> share_users;
    std::vector<core::Attribute> attributes;
    codec::SubTemplateMap sub_templates;
};

using CreationStep = std::function<boost::asio::awaitable<std::expected<CreatedObject, session::KeyCreationError>>(
    CreationInput)>;

// The template checks of the flow, which ask no HSM: Attribute(..) for an incomplete
// template or a refused default; otherwise the mode's defaults are added.
[[nodiscard]] std::expected<void, session::KeyCreationError> complete_key_template(ProviderKeyBuilder& builder);

// Whether create_key_internal runs complete_key_template itself, or its caller already
// did (before a step of its own that must not come first, such as an approval).
enum class TemplateChecks : std::uint8_t { Run, AlreadyRun };

// The new key, or: Device(Disconnected) for a gone session, Session(SessionReadOnly),
// the template checks' refusal (nothing sent), the step's
// own error unchanged, and after the step Device(Disconnected), Provider(InternalError)
// or KeyCreation(KeyAvailabilityNotMet) with the new object removed again. The builder's
// template is consumed.
[[nodiscard]] boost::asio::awaitable<std::expected<HsmKey, session::KeyCreationError>> create_key_internal(
    ProviderKeyBuilder& builder, CreationStep step, TemplateChecks checks = TemplateChecks::Run);

// A persistent key that fewer than two HSMs hold: ERROR "KS000: ...", the key deleted
// everywhere (UX000 when that fails too) and KeyAvailabilityNotMet(key debug form, 2). A
// session key always passes.
[[nodiscard]] boost::asio::awaitable<std::expected<void, session::KeyAvailabilityError>> delete_key_if_not_synchronized(
    SessionState& session, HsmKey key);

}  // namespace velmora::session
