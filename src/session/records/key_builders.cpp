#include "session/records/key_builders.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

using core::OperationMode;
using platform::LogLevel;

namespace {
namespace key_builders_detail {

ProviderKeyPairBuilder pair_builder(std::shared_ptr<SessionState> session,
                                    std::optional<std::vector<std::string>> share_users, OperationMode public_mode,
                                    OperationMode private_mode, core::KeyType key_type) {
    std::weak_ptr<SessionState> weak = session;
    session.reset();
    return ProviderKeyPairBuilder(std::move(share_users), public_mode, private_mode, key_type, std::move(weak));
}

// A rule's refusal as the template builders report it; only an unsupported attribute is
// logged, with the rule's own text.
core::AttributeError attribute_error_from(const core::OperationModeError& refusal, core::Attribute attribute,
                                          std::string_view log_target) {
    using Kind = core::OperationModeErrorKind;
    switch (refusal.kind()) {
        case Kind::AttributeReadOnly: return core::AttributeError::read_only(std::move(attribute));
        case Kind::InvalidAttributeValue: {
            std::optional<std::string> reason;
            if (refusal.fields().size() > 1) {
                if (const auto* text = refusal.fields()[1].as_text()) reason = *text;
            }
            return core::AttributeError::invalid_value(std::move(attribute), std::move(reason));
        }
        case Kind::DuplicateAttribute: return core::AttributeError(core::AttributeErrorKind::DuplicateAttribute);
        case Kind::UnsupportedAttribute: break;
    }
    platform::log(LogLevel::err, log_target, "{}", refusal.display());
    return core::AttributeError::unsupported(std::move(attribute));
}

bool is_duplicate(const core::AttributeError& error) {
    return error.kind() == core::AttributeErrorKind::DuplicateAttribute;
}

std::string users_debug(const std::optional<std::vector<std::string>>& users) {
    if (!users) return "None";
    return fmt::format("Some({})", *users);
}

}  // namespace key_builders_detail
}  // namespace

std::expected<void, TemplateAttributeError> ProviderAttributeTemplateBuilder::add_attribute(core::Attribute attribute) {
    if (attributes_store.contains(attribute.tag())) {
        return std::unexpected(
            core::OperationModeError::about(core::OperationModeErrorKind::DuplicateAttribute, std::move(attribute)));
    }
    auto checked = core::check_attribute_for_mode(operation_mode, attribute);
    if (!checked) {
        if (checked.error().kind() != core::OperationModeErrorKind::UnsupportedAttribute) {
            return std::unexpected(std::move(checked.error()));
        }
        platform::log(LogLevel::err, kTemplateBuilderLogTarget, "{}", checked.error().display());
        return std::unexpected(
            core::AttributeTemplateError::about(core::AttributeTemplateErrorKind::Unsupported, attribute.kind()));
    }
    const auto tag = attribute.tag();
    attributes_store.emplace(tag, std::move(attribute));
    return {};
}

std::expected<void, core::AttributeError> ProviderAttributeTemplateBuilder::validate_attribute(
    core::Attribute attribute) {
    const auto tag = attribute.tag();
    platform::log(LogLevel::trace, kAddAttributeLogTarget, "Validating {}", core::name_of(tag));
    auto checked = core::check_attribute_for_operation_mode(operation_mode, attribute, attributes_store);
    if (!checked) {
        return std::unexpected(
            key_builders_detail::attribute_error_from(checked.error(), std::move(attribute), kAddAttributeLogTarget));
    }
    platform::log(LogLevel::trace, kAddAttributeLogTarget, "Validation for {} succeeded", core::name_of(tag));
    attributes_store.emplace(tag, std::move(attribute));
    return {};
}

std::expected<void, core::AttributeError> ProviderAttributeTemplateBuilder::set_attribute_if_unset(
    core::Attribute attribute) {
    const auto text = attribute.debug();
    auto added = validate_attribute(std::move(attribute));
    if (added) {
        platform::log(LogLevel::debug, kAddAttributeLogTarget, "Setting {} since it's not set", text);
        return {};
    }
    if (key_builders_detail::is_duplicate(added.error())) {
        platform::log(LogLevel::debug, kAddAttributeLogTarget, "Not setting {} since it's already set", text);
        return {};
    }
    return added;
}

std::expected<SubTemplateBuilder*, session::SubTemplateError> ProviderAttributeTemplateBuilder::add_sub_template(
    core::SubTemplateKind kind) {
    using ErrorKind = session::SubTemplateErrorKind;
    if (sub_template_builders.contains(kind)) {
        return std::unexpected(session::sub_template_error(ErrorKind::DuplicateSubTemplate, kind));
    }
    platform::log(LogLevel::trace, core::kValidateSubTemplateLogTarget,
                  "Checked duplicate for sub template attribute {}", core::name_of(kind));
    if (!core::sub_template_allowed(operation_mode, kind)) {
        return std::unexpected(session::sub_template_error(ErrorKind::SubTemplateNotAllowed, kind));
    }
    auto [it, inserted] = sub_template_builders.emplace(kind, SubTemplateBuilder{operation_mode, kind, {}});
    platform::log(LogLevel::trace, kAddSubTemplateLogTarget,
                  "Created and returning sub template builder for attribute {}", core::name_of(kind));
    return &it->second;
}

std::optional<core::AttributeTag> ProviderAttributeTemplateBuilder::missing_required_attribute() const {
    return core::required_attributes_for_key_type(operation_mode, attributes_store);
}

std::expected<void, session::KeyTemplateError> ProviderAttributeTemplateBuilder::add_default_attributes() {
    auto defaults = core::default_attributes_for_operation_mode(operation_mode, attributes_store);
    if (!defaults) {
        if (const auto* missing = std::get_if<core::AttributeTag>(&defaults.error())) {
            return std::unexpected(session::missing_attribute(*missing));
        }
        const auto& refusal = std::get<core::OperationModeError>(defaults.error());
        const auto* attribute = refusal.attribute();
        return std::unexpected(session::key_template_error(key_builders_detail::attribute_error_from(
            refusal, attribute != nullptr ? *attribute : core::Attribute::of<core::AttributeTag::Modulus>({}),
            kAddAttributeLogTarget)));
    }
    for (auto& attribute : *defaults) {
        if (auto set = set_attribute_if_unset(std::move(attribute)); !set) {
            return std::unexpected(session::key_template_error(std::move(set.error())));
        }
    }
    return {};
}

ProviderAttributeTemplateBuilder::TakenAttributes ProviderAttributeTemplateBuilder::take_attributes() {
    TakenAttributes taken;
    taken.attributes.reserve(attributes_store.size());
    for (auto& [tag, attribute] : attributes_store) taken.attributes.push_back(std::move(attribute));
    for (auto& [kind, sub] : sub_template_builders) {
        auto& list = taken.sub_templates[kind];
        for (auto& [tag, attribute] : sub.attributes) list.push_back(std::move(attribute));
    }
    attributes_store.clear();
    sub_template_builders.clear();
    return taken;
}

std::expected<void, core::AttributeError> SubTemplateBuilder::validate_attribute(core::Attribute attribute) {
    const auto tag = attribute.tag();
    platform::log(LogLevel::trace, kSubTemplateBuilderLogTarget, "Validating {}", core::name_of(tag));
    auto checked = core::check_sub_template_attribute(operation_mode, kind, attribute, attributes);
    if (!checked) {
        return std::unexpected(key_builders_detail::attribute_error_from(checked.error(), std::move(attribute),
                                                                         kSubTemplateBuilderLogTarget));
    }
    platform::log(LogLevel::trace, kSubTemplateBuilderLogTarget, "Validation for {} succeeded", core::name_of(tag));
    attributes.emplace(tag, std::move(attribute));
    return {};
}

std::expected<void, core::AttributeError> SubTemplateBuilder::add_attribute(core::Attribute attribute) {
    auto added = validate_attribute(std::move(attribute));
    if (!added && key_builders_detail::is_duplicate(added.error())) return {};
    return added;
}

std::string ProviderAttributeTemplateBuilder::debug() const {
    std::vector<std::string> attributes;
    attributes.reserve(attributes_store.size());
    for (const auto& [tag, attribute] : attributes_store) attributes.push_back(attribute.debug());
    std::vector<std::string_view> subs;
    for (const auto& [kind, sub] : sub_template_builders) subs.push_back(core::name_of(kind));
    return fmt::format(
        "ProviderAttributeTemplateBuilder {{ operation_mode: {}, attributes_store: [{}], sub_template_builders: [{}] }}",
        core::name_of(operation_mode), fmt::join(attributes, ", "), fmt::join(subs, ", "));
}

ProviderKeyBuilder new_attribute_template_builder(std::weak_ptr<SessionState> provider_session,
                                                  OperationMode operation_mode,
                                                  std::optional<std::vector<std::string>> share_users) {
    return ProviderKeyBuilder{std::move(provider_session), ProviderAttributeTemplateBuilder{operation_mode, {}, {}},
                              std::move(share_users)};
}

ProviderKeyPairBuilder::ProviderKeyPairBuilder(std::optional<std::vector<std::string>> share_users,
                                               OperationMode public_mode, OperationMode private_mode,
                                               core::KeyType key_type, std::weak_ptr<SessionState> provider_session)
    : share_users_(std::move(share_users)),
      public_{public_mode, {}, {}},
      private_{private_mode, {}, {}},
      key_type_(key_type),
      session_(std::move(provider_session)) {}

std::string ProviderKeyPairBuilder::debug() const {
    return fmt::format(
        "ProviderKeyPairBuilder {{ share_users: {}, public_attributes_template: {}, private_attributes_template: {}, "
        "key_type: {}, provider_session: (Weak) }}",
        key_builders_detail::users_debug(share_users_), public_.debug(), private_.debug(), core::name_of(key_type_));
}

ProviderKeyPairBuilder rsa_key_pair_builder(std::shared_ptr<SessionState> session,
                                            std::optional<std::vector<std::string>> share_users) {
    return key_builders_detail::pair_builder(std::move(session), std::move(share_users),
                                             OperationMode::GenerateRsaPublicKey, OperationMode::GenerateRsaPrivateKey,
                                             core::KeyType::Rsa);
}

ProviderKeyPairBuilder ec_key_pair_builder(std::shared_ptr<SessionState> session,
                                           std::optional<std::vector<std::string>> share_users) {
    return key_builders_detail::pair_builder(std::move(session), std::move(share_users),
                                             OperationMode::GenerateEcPublicKey, OperationMode::GenerateEcPrivateKey,
                                             core::KeyType::Ec);
}

ProviderKeyPairBuilder mldsa_key_pair_builder(std::shared_ptr<SessionState> session,
                                              std::optional<std::vector<std::string>> share_users) {
    return key_builders_detail::pair_builder(std::move(session), std::move(share_users),
                                             OperationMode::GenerateMlDsaPublicKey,
                                             OperationMode::GenerateMlDsaPrivateKey, core::KeyType::MlDsa);
}

}  // namespace velmora::session
