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

#include "core/attribute.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/operation_mode_checks.hpp"
#include "core/value_types.hpp"

namespace velmora::session {

class BreltonSession;

inline constexpr std::string_view kTemplateBuilderLogTarget = "velmora_provider::ark1::object::template_builder";

// The attributes of one nested template (wrap or unwrap template).
struct SubTemplateBuilder {
    std::map<core::AttributeTag, core::Attribute> attributes;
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
    [[nodiscard]] std::string debug() const;
};

struct ProviderKeyBuilder {
    std::weak_ptr<BreltonSession> provider_session;
    ProviderAttributeTemplateBuilder attribute_template_builder;
    std::optional<std::vector<std::string>> share_users;
};

// Every mode is kept as given; whether it suits the operation is the caller's to decide.
[[nodiscard]] ProviderKeyBuilder new_attribute_template_builder(std::weak_ptr<BreltonSession> provider_session,
                                                                core::OperationMode operation_mode,
                                                                std::optional<std::vector<std::string>> share_users);

class ProviderKeyPairBuilder {
public:
    ProviderKeyPairBuilder(std::optional<std::vector<std::string>> share_users, core::OperationMode public_mode,
                           core::OperationMode private_mode, core::KeyType key_type,
                           std::weak_ptr<BreltonSession> provider_session);

    [[nodiscard]] ProviderAttributeTemplateBuilder& private_attributes_template() noexcept { return private_; }
    [[nodiscard]] ProviderAttributeTemplateBuilder& public_attributes_template() noexcept { return public_; }
    [[nodiscard]] const std::optional<std::vector<std::string>>& share_users() const noexcept { return share_users_; }
    [[nodiscard]] core::KeyType key_type() const noexcept { return key_type_; }
    [[nodiscard]] const std::weak_ptr<BreltonSession>& provider_session() const noexcept { return session_; }
    [[nodiscard]] std::string debug() const;

private:
    std::optional<std::vector<std::string>> share_users_;
    ProviderAttributeTemplateBuilder public_;
    ProviderAttributeTemplateBuilder private_;
    core::KeyType key_type_;
    std::weak_ptr<BreltonSession> session_;
};

// The family's two templates, empty; the session is released and held weakly.
[[nodiscard]] ProviderKeyPairBuilder rsa_key_pair_builder(std::shared_ptr<BreltonSession> session,
                                                          std::optional<std::vector<std::string>> share_users);
[[nodiscard]] ProviderKeyPairBuilder ec_key_pair_builder(std::shared_ptr<BreltonSession> session,
                                                         std::optional<std::vector<std::string>> share_users);
[[nodiscard]] ProviderKeyPairBuilder mldsa_key_pair_builder(std::shared_ptr<BreltonSession> session,
                                                            std::optional<std::vector<std::string>> share_users);

}  // namespace velmora::session
