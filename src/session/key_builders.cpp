/*
 * Builds the empty attribute templates from which keys and key pairs are made, and admits
 * attributes to them one at a time. The three family functions pass their mode pair and key type
 * to one shared helper, which swaps the owning session pointer for a weak one before constructing
 * the pair builder. A single-key builder takes a weak pointer from its caller instead. Attributes
 * then enter either kind through add_attribute, which tests for a repeat, then for the template's
 * mode, and stores last.
 */
#include "session/key_builders.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log.hpp"

namespace velmora::session {

using core::OperationMode;
using platform::LogLevel;

namespace {
namespace key_builders_detail {

// Takes the session by value so that the caller's reference can be moved in and dropped here. If
// it was the last one, the session is destroyed at the reset and the returned builder holds an
// already expired pointer.
ProviderKeyPairBuilder pair_builder(std::shared_ptr<BreltonSession> session,
                                    std::optional<std::vector<std::string>> share_users, OperationMode public_mode,
                                    OperationMode private_mode, core::KeyType key_type) {
    // The weak pointer has to be taken before the reset, since afterwards there is nothing left to
    // observe.
    std::weak_ptr<BreltonSession> weak = session;
    session.reset();
    return ProviderKeyPairBuilder(std::move(share_users), public_mode, private_mode, key_type, std::move(weak));
}

// Keeps an absent list apart from an empty one: no value gives None, an empty vector gives
// Some([]), and one user "a" gives Some(["a"]).
std::string users_debug(const std::optional<std::vector<std::string>>& users) {
    if (!users) return "None";
    return fmt::format("Some({})", *users);
}

}  // namespace key_builders_detail
}  // namespace

// The store is written only in the last step, after both refusals have had their chance to return.
// The explicit contains test matters because emplace on a map leaves an existing entry alone
// without complaint, so a second value would otherwise be dropped while the call reported success.
std::expected<void, TemplateAttributeError> ProviderAttributeTemplateBuilder::add_attribute(core::Attribute attribute) {
    if (attributes_store.contains(attribute.tag())) {
        return std::unexpected(
            core::OperationModeError::about(core::OperationModeErrorKind::DuplicateAttribute, std::move(attribute)));
    }
    auto checked = core::check_attribute_for_mode(operation_mode, attribute);
    if (!checked) {
        // Only the unsupported case changes its error type; any other refusal by the check travels
        // on as the OperationModeError it already is.
        if (checked.error().kind() != core::OperationModeErrorKind::UnsupportedAttribute) {
            return std::unexpected(std::move(checked.error()));
        }
        // Logged before the conversion because the new error is built from the attribute's kind
        // alone, so the text of the check would be lost to the caller.
        platform::log(LogLevel::err, kTemplateBuilderLogTarget, "{}", checked.error().display());
        return std::unexpected(
            core::AttributeTemplateError::about(core::AttributeTemplateErrorKind::Unsupported, attribute.kind()));
    }
    // Copied out first: with the tag read inside the emplace call, it could be evaluated after the
    // attribute had been moved from.
    const auto tag = attribute.tag();
    attributes_store.emplace(tag, std::move(attribute));
    return {};
}

// Attributes appear in tag order, as the map sorts them, not in the order they were added. Nested
// templates show up by kind name only, without their contents.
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

ProviderKeyBuilder new_attribute_template_builder(std::weak_ptr<BreltonSession> provider_session,
                                                  OperationMode operation_mode,
                                                  std::optional<std::vector<std::string>> share_users) {
    // Both maps start empty, so the mode is the one thing the template knows until attributes are
    // added.
    return ProviderKeyBuilder{std::move(provider_session), ProviderAttributeTemplateBuilder{operation_mode, {}, {}},
                              std::move(share_users)};
}

// The modes are fixed here, one per template, and decide what each later accepts: the same
// attribute may pass in one template and be refused in the other.
ProviderKeyPairBuilder::ProviderKeyPairBuilder(std::optional<std::vector<std::string>> share_users,
                                               OperationMode public_mode, OperationMode private_mode,
                                               core::KeyType key_type, std::weak_ptr<BreltonSession> provider_session)
    : share_users_(std::move(share_users)),
      public_{public_mode, {}, {}},
      private_{private_mode, {}, {}},
      key_type_(key_type),
      session_(std::move(provider_session)) {}

// The session is printed as fixed text and never locked, so this also works once the session is
// gone.
std::string ProviderKeyPairBuilder::debug() const {
    return fmt::format(
        "ProviderKeyPairBuilder {{ share_users: {}, public_attributes_template: {}, private_attributes_template: {}, "
        "key_type: {}, provider_session: (Weak) }}",
        key_builders_detail::users_debug(share_users_), public_.debug(), private_.debug(), core::name_of(key_type_));
}

ProviderKeyPairBuilder rsa_key_pair_builder(std::shared_ptr<BreltonSession> session,
                                            std::optional<std::vector<std::string>> share_users) {
    // The public mode goes before the private one. Both parameters share a type, so swapping them
    // would still compile and check each template against the other's rules.
    return key_builders_detail::pair_builder(std::move(session), std::move(share_users),
                                             OperationMode::GenerateRsaPublicKey, OperationMode::GenerateRsaPrivateKey,
                                             core::KeyType::Rsa);
}

ProviderKeyPairBuilder ec_key_pair_builder(std::shared_ptr<BreltonSession> session,
                                           std::optional<std::vector<std::string>> share_users) {
    return key_builders_detail::pair_builder(std::move(session), std::move(share_users),
                                             OperationMode::GenerateEcPublicKey, OperationMode::GenerateEcPrivateKey,
                                             core::KeyType::Ec);
}

ProviderKeyPairBuilder mldsa_key_pair_builder(std::shared_ptr<BreltonSession> session,
                                              std::optional<std::vector<std::string>> share_users) {
    return key_builders_detail::pair_builder(std::move(session), std::move(share_users),
                                             OperationMode::GenerateMlDsaPublicKey,
                                             OperationMode::GenerateMlDsaPrivateKey, core::KeyType::MlDsa);
}

}  // namespace velmora::session
