#pragma once
// The empty builders every key-creating or key-querying entry point of a session starts
// from: one attribute template with its purpose, or a public and a private template for a
// key pair. A builder holds its session weakly: it never keeps a closed session alive, so
// whatever finally uses it must reach the session again and fail when it is gone.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/attribute_encoding.hpp"
#include "core/attribute.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/operation_mode_checks.hpp"
#include "core/value_types.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

class SessionState;

inline constexpr std::string_view kTemplateBuilderLogTarget = "velmora_provider::ark1::object::template_builder";

inline constexpr std::string_view kAddAttributeLogTarget =
    "velmora_provider::ark1::session::key_management::provider_attribute_template_builder::add_attribute";
inline constexpr std::string_view kAddSubTemplateLogTarget =
    "velmora_provider::ark1::session::key_management::provider_attribute_template_builder::add_sub_template";
inline constexpr std::string_view kSubTemplateBuilderLogTarget =
    "velmora_provider::ark1::session::key_management::provider_attribute_template_builder::add_sub_template::"
    "sub_template_builder";

// The attributes of one nested template (wrap or unwrap template), judged by the rules of
// its kind under the owning template's mode.
struct SubTemplateBuilder {
    core::OperationMode operation_mode{};
    core::SubTemplateKind kind{};
    std::map<core::AttributeTag, core::Attribute> attributes;

    // Checks and stores one attribute; a refused one changes nothing.
    [[nodiscard]] std::expected<void, core::AttributeError> validate_attribute(core::Attribute attribute);
    // Like validate_attribute, but an attribute already set counts as set.
    [[nodiscard]] std::expected<void, core::AttributeError> add_attribute(core::Attribute attribute);
};

using TemplateAttributeError = std::variant<core::OperationModeError, core::AttributeTemplateError>;

// One key template for one purpose: at most one value per attribute.
struct ProviderAttributeTemplateBuilder {
    core::OperationMode operation_mode;
    std::map<core::AttributeTag, core::Attribute> attributes_store;
    std::map<core::SubTemplateKind, SubTemplateBuilder> sub_template_builders;

    // A second value of an attribute: DuplicateAttribute. Then the purpose's check: an
    // unsupported attribute is logged with the check's text and reported as the template
    // error Unsupported; other refusals as they are. A refused attribute changes nothing.
    [[nodiscard]] std::expected<void, TemplateAttributeError> add_attribute(core::Attribute attribute);

    // The creating operations' entry: the mode's full rules. An unsupported attribute is
    // logged; a refused attribute changes nothing.
    [[nodiscard]] std::expected<void, core::AttributeError> validate_attribute(core::Attribute attribute);
    // A default: an attribute the template already holds wins and counts as success.
    [[nodiscard]] std::expected<void, core::AttributeError> set_attribute_if_unset(core::Attribute attribute);
    // Opens the nested template of `kind`; the pointer lives as long as this template.
    [[nodiscard]] std::expected<SubTemplateBuilder*, session::SubTemplateError> add_sub_template(
        core::SubTemplateKind kind);
    // The first attribute the mode requires that the template lacks.
    [[nodiscard]] std::optional<core::AttributeTag> missing_required_attribute() const;
    // The mode's defaults, each through set_attribute_if_unset; the first failure ends it.
    [[nodiscard]] std::expected<void, session::KeyTemplateError> add_default_attributes();

    struct TakenAttributes {
        std::vector<core::Attribute> attributes;
        codec::SubTemplateMap sub_templates;
    };
    // Everything the template holds, for the request; leaves the template empty.
    [[nodiscard]] TakenAttributes take_attributes();

    [[nodiscard]] std::string debug() const;
};
using TakenAttributes = ProviderAttributeTemplateBuilder::TakenAttributes;

struct ProviderKeyBuilder {
    std::weak_ptr<SessionState> provider_session;
    ProviderAttributeTemplateBuilder attribute_template_builder;
    std::optional<std::vector<std::string>> share_users;
};

// Every mode is kept as given; whether it suits the operation is the caller's to decide.
[[nodiscard]] ProviderKeyBuilder new_attribute_template_builder(std::weak_ptr<SessionState> provider_session,
                                                                core::OperationMode operation_mode,
                                                                std::optional<std::vector<std::string>> share_users);

class ProviderKeyPairBuilder {
public:
    ProviderKeyPairBuilder(std::optional<std::vector<std::string>> share_users, core::OperationMode public_mode,
                           core::OperationMode private_mode, core::KeyType key_type,
                           std::weak_ptr<SessionState> provider_session);

    [[nodiscard]] ProviderAttributeTemplateBuilder& private_attributes_template() noexcept { return private_; }
    [[nodiscard]] ProviderAttributeTemplateBuilder& public_attributes_template() noexcept { return public_; }
    [[nodiscard]] const std::optional<std::vector<std::string>>& share_users() const noexcept { return share_users_; }
    [[nodiscard]] core::KeyType key_type() const noexcept { return key_type_; }
    [[nodiscard]] const std::weak_ptr<SessionState>& provider_session() const noexcept { return session_; }
    [[nodiscard]] std::string debug() const;

private:
    std::optional<std::vector<std::string>> share_users_;
    ProviderAttributeTemplateBuilder public_;
    ProviderAttributeTemplateBuilder private_;
    core::KeyType key_type_;
    std::weak_ptr<SessionState> session_;
};

// The family's two templates, empty; the session is released and held weakly.
[[nodiscard]] ProviderKeyPairBuilder rsa_key_pair_builder(std::shared_ptr<SessionState> session,
                                                          std::optional<std::vector<std::string>> share_users);
[[nodiscard]] ProviderKeyPairBuilder ec_key_pair_builder(std::shared_ptr<SessionState> session,
                                                         std::optional<std::vector<std::string>> share_users);
[[nodiscard]] ProviderKeyPairBuilder mldsa_key_pair_builder(std::shared_ptr<SessionState> session,
                                                            std::optional<std::vector<std::string>> share_users);

}  // namespace velmora::session
