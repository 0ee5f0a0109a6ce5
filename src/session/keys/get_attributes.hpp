#pragma once
// Reading chosen attributes of one key: a query of attributes (and whole nested
// templates) run against an HSM that holds the key, one command per attribute. Each
// attribute gets its own result, so one unreadable attribute does not spoil the others;
// a failure of the operation as a whole (no HSM, not logged in, device failure) ends the
// run with one error.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/attribute.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/mechanism_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kGetAttributeLogTarget = "velmora_provider::ark1::session::attribute::get_attribute";

// Why one attribute has no value, and which attribute that is.
struct AttributeFailure {
    core::AttributeTag tag;
    session::AttributeAccessError error;
};

// One attribute read; `sub_template` names the nested template it came from.
struct GetAttributeResult {
    std::expected<core::Attribute, AttributeFailure> result;
    std::optional<core::SubTemplateKind> sub_template;
};

using AttributeReadOutcome = std::expected<GetAttributeResult, session::GetAttributeError>;

[[nodiscard]] GetAttributeResult attribute_value(core::Attribute value);
[[nodiscard]] GetAttributeResult attribute_failure(core::AttributeTag tag, session::AttributeAccessError error);

// A nested template asked for; the attributes added to it do not filter the answer.
struct SubTemplateRequest {
    core::SubTemplateKind kind;
    std::vector<core::Attribute> attributes;
};

// A refused answer to one attribute's read; each reading of its own is logged with the
// firmware error's text, a throttled answer is Device(Throttled), anything else is boxed.
[[nodiscard]] session::GetAttributeError get_attribute_error_from_firmware_error(core::FirmwareError error);

// What ends a read command in error as a whole run: a missing user, an unknown object, a
// device or key failure keep their meaning; anything else is boxed as internal.
[[nodiscard]] session::GetAttributesError into_get_attributes_error(session::GetAttributeError error);

// One attribute by its own get-attribute command. The HSM's "invalid attribute type"
// makes the attribute AttributeInvalid, except Modifiable, which then reads true.
[[nodiscard]] boost::asio::awaitable<AttributeReadOutcome> get_single_attribute(
    const BreltonSessionInternal& session, HsmKey key, core::AttributeTag tag,
    const DriverIo& io = default_driver_io());

// The attributes in the order given, then the entries of every nested template in the
// HSM's order. Secret components are never asked for.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<GetAttributeResult>, session::GetAttributesError>>
run_get_attributes(const BreltonSessionInternal& session, HsmKey key, std::vector<core::Attribute> attributes,
                   std::vector<SubTemplateRequest> sub_templates, const DriverIo& io = default_driver_io());

class GetAttributesBuilder;

// Adds to one nested template of a query; valid while the query is.
class SubTemplateHandle {
public:
    SubTemplateHandle& add_attribute(core::Attribute attribute);
    SubTemplateHandle& set_attribute_if_unset(core::Attribute attribute);

private:
    friend class GetAttributesBuilder;
    SubTemplateHandle(GetAttributesBuilder& builder, std::size_t index) : builder_(&builder), index_(index) {}
    GetAttributesBuilder* builder_;
    std::size_t index_;
};

// One query; `execute` consumes it.
class GetAttributesBuilder {
public:
    GetAttributesBuilder(HsmKey key, std::shared_ptr<SessionState> session)
        : key_(std::move(key)), session_(std::move(session)) {}

    GetAttributesBuilder& add_attribute(core::Attribute attribute);
    // Appends without looking for an earlier copy; DEBUG "Setting {} since it's not set".
    GetAttributesBuilder& set_attribute_if_unset(core::Attribute attribute);
    // A second template of one kind is refused and the first stays.
    [[nodiscard]] std::expected<SubTemplateHandle, core::AttributeTemplateError> add_sub_template(
        core::SubTemplateKind kind);

    [[nodiscard]] const std::vector<core::Attribute>& attributes() const noexcept { return attributes_; }
    [[nodiscard]] const std::vector<SubTemplateRequest>& sub_templates() const noexcept { return sub_templates_; }

    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<GetAttributeResult>, session::GetAttributesError>>
    execute(const DriverIo& io = default_driver_io()) &&;

private:
    friend class SubTemplateHandle;
    HsmKey key_;
    std::shared_ptr<SessionState> session_;
    std::vector<core::Attribute> attributes_;
    std::vector<SubTemplateRequest> sub_templates_;
};

}  // namespace velmora::session
