#include "session/keys/key_search.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "async/join.hpp"
#include "codec/find_pages.hpp"
#include "codec/object_commands.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/requests/object_search_requests.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/key_errors.hpp"
#include "session/lifecycle/authentication.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

using core::AttributeTag;

constexpr std::uint64_t kSearchIndexLimit = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

KeyReferenceError search_unexpected(std::string text) {
    return KeyReferenceError(KeyReferenceErrorKind::UnexpectedError, core::payload(std::move(text)));
}

KeyReferenceError search_device_disconnected() {
    return core::to_operation_error<KeyReferenceError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// The template kinds a find-objects request refuses become Attribute errors; anything else
// is the search's own fault.
KeyReferenceError search_error_from_request_error(codec::CreateFindObjectsRequestError error) {
    using K = codec::CreateFindObjectsRequestErrorKind;
    using TK = core::AttributeTemplateErrorKind;
    const auto& fields = error.fields();
    const auto attribute_at = [&](std::size_t i) -> std::optional<core::AttributeKind> {
        if (i < fields.size()) {
            if (const auto* a = fields[i].as_attribute()) return a->kind();
        }
        return std::nullopt;
    };
    switch (error.kind()) {
        case K::UnsupportedAttribute:
            platform::log(LogLevel::err, kFindLogTarget, "{}", error.display());
            return core::to_operation_error<KeyReferenceError>(core::AttributeTemplateError::about(TK::Unsupported, attribute_at(0)));
        case K::InvalidAttribute:
            platform::log(LogLevel::err, kFindLogTarget, "{}", error.display());
            return core::to_operation_error<KeyReferenceError>(
                core::AttributeTemplateError::about(TK::InvalidAttribute, attribute_at(1)));
        case K::InvalidSubTemplate: {
            platform::log(LogLevel::err, kFindLogTarget, "{}", error.display());
            auto which = fields.size() > 1 ? fields[1].as_name<core::SubTemplateKind>() : std::nullopt;
            return core::to_operation_error<KeyReferenceError>(
                core::AttributeTemplateError::invalid_sub_template(which.value_or(core::SubTemplateKind::UnwrapTemplate)));
        }
        default:
            return core::internal_error<KeyReferenceError>(core::InnerErrorBox(std::move(error)));
    }
}

}  // namespace

KeyReferenceError search_error_from_parse_error(core::FirmwareError error) {
    if (error.kind() == core::FirmwareErrorKind::AttributeValueInvalid) {
        return core::to_operation_error<KeyReferenceError>(
            core::AttributeTemplateError::about(core::AttributeTemplateErrorKind::InvalidAttributeValue, std::nullopt));
    }
    if (error.kind() == core::FirmwareErrorKind::Throttled) return core::to_operation_error<KeyReferenceError>(std::move(error));
    return core::internal_error<KeyReferenceError>(core::InnerErrorBox(std::move(error)));
}

// Outside the anonymous namespace: coroutine frames may not hold types without linkage.
namespace search_detail {

// The two listings differ in their request, their parser, their page and their texts.
struct SearchKind {
    std::string_view creating;
    std::string_view querying;
    std::string_view processing;
    std::size_t page_size;
    std::uint64_t index_limit;
    bool warn_failures;
};

constexpr SearchKind kAllKeysSearch{"Creating request to find all keys. Session Handle: {}, Search Index: {}",
                                    "Querying HSM {} for all keys", "Processing find all keys response from HSM {}",
                                    kFindAllKeysPage, marshaling::kFindAllKeysStartLimit, false};
constexpr SearchKind kObjectsSearch{"Creating request to find objects. Session Handle: {}, Search Index: {}",
                                    "Querying HSM {} for objects", "Processing find objects response from HSM {}",
                                    kFindObjectsPage, kSearchIndexLimit, true};

std::unexpected<KeyReferenceError> search_failed(const SearchKind& kind, const connection::HsmConnection& connection,
                                                  KeyReferenceError error) {
    if (kind.warn_failures) {
        platform::log(LogLevel::warn, kFindLogTarget, "Failed to fetch objects from HSM {}. Internal Error: {}",
                      connection.display(), error.display());
    }
    return std::unexpected(std::move(error));
}

// One page of a listing on the cryptographic connection whose session handle the search
// took for all its pages. A refused page does not count against the connection.
struct SearchPage {
    using Error = KeyReferenceError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .channel = CommandChannel::Cryptographic,
        .refusal_charge = RefusalCharge::None,
    };

    const SearchKind* kind = nullptr;
    const connection::HsmConnection* connection = nullptr;
    std::uint32_t session_handle = 0;
    std::uint32_t index = 0;

    void creating() const { platform::log(LogLevel::debug, kFindLogTarget, fmt::runtime(kind->creating), session_handle, index); }
    void querying() const { platform::log(LogLevel::debug, kFindLogTarget, fmt::runtime(kind->querying), connection->display()); }
    void processing() const {
        platform::log(LogLevel::debug, kFindLogTarget, fmt::runtime(kind->processing), connection->display());
    }
};

struct AllKeysPage : SearchPage {
    [[nodiscard]] auto request(std::uint32_t handle) const {
        creating();
        auto request = codec::create_find_all_keys_request(handle, index);
        if (request) querying();
        return request;
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        processing();
        return codec::process_find_all_keys_page(std::move(response));
    }
    static Error error(CommandFailure<codec::FindAllKeysRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::FindAllKeysRequestError error) -> Error {
                return core::internal_error<KeyReferenceError>(core::InnerErrorBox(std::move(error)));
            },
            [](core::FirmwareError error) -> Error {
                return core::internal_error<KeyReferenceError>(core::InnerErrorBox(std::move(error)));
            },
            standard_choice_error, standard_connection_error);
    }
};

// The attributes may carry key material: the request stays in secret memory.
struct ObjectsPage : SearchPage {
    const std::vector<core::Attribute>* attributes = nullptr;
    const codec::SubTemplateMap* sub_templates = nullptr;

    [[nodiscard]] auto request(std::uint32_t handle) const {
        creating();
        auto request = codec::create_find_objects_request(handle, index, *attributes, *sub_templates, std::nullopt);
        if (request) querying();
        return request;
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        processing();
        return codec::process_find_objects_page(std::move(response), codec::kDefaultFindObjectsMax);
    }
    static Error error(CommandFailure<codec::CreateFindObjectsRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::CreateFindObjectsRequestError error) -> Error {
                return search_error_from_request_error(std::move(error));
            },
            [](core::FirmwareError error) -> Error { return search_error_from_parse_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

// Every page of one listing on one connection, under one session handle.
template <class Page>
asio::awaitable<FoundKeys> search_pages(std::shared_ptr<connection::HsmConnection> connection, Page page) {
    auto session_handle = connection->get_session_handle();
    if (!session_handle) co_return std::unexpected(core::to_operation_error<KeyReferenceError>(std::move(session_handle.error())));
    page.connection = connection.get();
    page.session_handle = *session_handle;
    const SearchKind& kind = *page.kind;
    std::vector<HsmKey> keys;
    for (;;) {
        Page command = page;
        auto found = co_await run_command_on(*connection, std::move(command), {.held_session_handle = page.session_handle});
        if (!found) co_return search_failed(kind, *connection, std::move(found.error()));
        const auto& handles = found->handles;
        platform::log(LogLevel::debug, kFindLogTarget, "Key Handles {} fetched from HSM {}",
                      fmt::format("[{}]", fmt::join(handles, ", ")), connection->display());
        for (const auto handle : handles) {
            keys.push_back(co_await create_persistent_key(handle, std::weak_ptr(connection), std::nullopt));
        }
        auto next = next_search_index(connection->display(), found->reported, handles.size(), kind.page_size, keys.size(),
                                      kind.index_limit);
        if (!next) co_return search_failed(kind, *connection, std::move(next.error()));
        if (!*next) co_return keys;
        page.index = **next;
    }
}

}  // namespace search_detail

namespace {

bool only_certificates_match(const std::map<AttributeTag, core::Attribute>& attributes) {
    static constexpr std::array kCertificateTags{AttributeTag::CertificateType, AttributeTag::CertificateCategory,
                                                 AttributeTag::Copyable,        AttributeTag::StartDate,
                                                 AttributeTag::EndDate,         AttributeTag::Issuer,
                                                 AttributeTag::PublicKeyInfo,   AttributeTag::SerialNumber,
                                                 AttributeTag::Subject,         AttributeTag::Value};
    if (const auto found = attributes.find(AttributeTag::ObjectClass); found != attributes.end()) {
        const auto* cls = found->second.get<AttributeTag::ObjectClass>();
        if (cls && *cls == core::ObjectClass::Certificate) return true;
    }
    return std::ranges::any_of(kCertificateTags, [&](AttributeTag tag) { return attributes.contains(tag); });
}

KeyReferenceError search_error_from_template_error(const TemplateAttributeError& error) {
    if (const auto* mode = std::get_if<core::OperationModeError>(&error)) {
        if (mode->kind() == core::OperationModeErrorKind::DuplicateAttribute) {
            const auto* a = mode->fields().empty() ? nullptr : mode->fields().front().as_attribute();
            return core::to_operation_error<KeyReferenceError>(core::AttributeTemplateError::about(
                core::AttributeTemplateErrorKind::Duplicate, a ? std::optional(a->kind()) : std::nullopt));
        }
        return core::internal_error<KeyReferenceError>(core::InnerErrorBox(*mode));
    }
    return core::to_operation_error<KeyReferenceError>(std::get<core::AttributeTemplateError>(error));
}

}  // namespace

std::expected<std::optional<std::uint32_t>, KeyReferenceError> next_search_index(
    std::string_view hsm, std::optional<std::uint32_t> reported, std::size_t listed, std::size_t page_size,
    std::uint64_t collected, std::uint64_t index_limit) {
    if (reported && listed < std::min<std::uint64_t>(*reported, page_size)) {
        return std::unexpected(
            search_unexpected(fmt::format("UX000: HSM {} listed {} of the {} keys it reported", hsm, listed, *reported)));
    }
    if (listed < page_size) return std::optional<std::uint32_t>{};
    if (collected >= index_limit) return std::unexpected(session::too_many_keys_found(collected));
    return std::optional(static_cast<std::uint32_t>(collected));
}

asio::awaitable<FoundKeys> find_all_keys_on_connection(std::shared_ptr<connection::HsmConnection> connection) {
    search_detail::AllKeysPage page;
    page.kind = &search_detail::kAllKeysSearch;
    co_return co_await search_detail::search_pages(std::move(connection), std::move(page));
}

asio::awaitable<FoundKeys> find_objects_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                                      std::vector<core::Attribute> attributes,
                                                      codec::SubTemplateMap sub_templates) {
    search_detail::ObjectsPage page;
    page.kind = &search_detail::kObjectsSearch;
    page.attributes = &attributes;
    page.sub_templates = &sub_templates;
    co_return co_await search_detail::search_pages(std::move(connection), std::move(page));
}

std::map<std::uint64_t, HsmKey> merge_found_keys(const std::vector<FoundKeys>& results,
                                                 std::optional<std::span<const std::uint8_t>> filter) {
    std::map<std::uint64_t, HsmKey> merged;
    if (filter && filter->size() != 8) return merged;
    for (const auto& result : results) {
        if (!result) continue;
        for (const auto& key : *result) {
            if (filter) {
                const auto bytes = handle_to_bytes(key.handle());
                if (!std::ranges::equal(bytes, *filter)) continue;
            }
            auto [at, inserted] = merged.try_emplace(key.handle(), key);
            if (inserted) continue;
            const auto* kept = at->second.persistent();
            const auto* found = key.persistent();
            if (kept && found) {
                for (const auto node : (*found)->available_nodes.snapshot()) (*kept)->available_nodes.insert(node);
            } else if (kept || found) {
                platform::log(LogLevel::warn, kFindLogTarget,
                              "Key handle {} was found to correspond to both ephemeral and persistent keys", key.handle());
            } else {
                platform::log(LogLevel::warn, kFindLogTarget, "Key handle {} was found as ephemeral on multiple HSMs",
                              key.handle());
            }
        }
    }
    return merged;
}

std::optional<KeyReferenceError> judge_find_results(const std::vector<FoundKeys>& results) {
    std::vector<const KeyReferenceError*> failures;
    bool any_success = false;
    for (const auto& result : results) {
        if (result) {
            any_success = true;
        } else {
            failures.push_back(&result.error());
        }
    }
    return judge_find_failures(failures, results.size(), any_success);
}

std::optional<KeyReferenceError> judge_find_failures(std::span<const KeyReferenceError* const> failures,
                                                     std::size_t asked, bool any_success) {
    std::size_t number = 0;
    for (const auto* failure : failures) {
        ++number;
        if (any_success) {
            platform::log(LogLevel::warn, kFindLogTarget, "Find keys partial failure {} of {}: {}", number, asked,
                          failure->display());
        } else {
            platform::log(LogLevel::err, kFindLogTarget, "Find keys error {} of {}: {}", number, asked,
                          failure->display());
        }
    }
    if (any_success || failures.empty()) return std::nullopt;
    return *failures.front();
}

ProviderFindKeyBuilder::ProviderFindKeyBuilder(std::weak_ptr<SessionState> session)
    : session_(std::move(session)), template_{core::OperationMode::QueryObject, {}, {}} {}

std::expected<void, KeyReferenceError> ProviderFindKeyBuilder::add_attribute(core::Attribute attribute) {
    auto added = template_.add_attribute(std::move(attribute));
    if (!added) return std::unexpected(search_error_from_template_error(added.error()));
    return {};
}

asio::awaitable<FoundKeys> ProviderFindKeyBuilder::find() && {
    auto session = session_.lock();
    if (!session) co_return std::unexpected(core::to_operation_error<KeyReferenceError>(core::SessionError(core::SessionErrorKind::SessionClosed)));
    const auto& internal = session->internal();
    auto connections = co_await fetch_hsm_connections(internal);
    if (!connections) {
        platform::log(LogLevel::err, kFindLogTarget, "{}", connections.error().display());
        co_return std::unexpected(search_device_disconnected());
    }
    if (connections->empty()) co_return std::unexpected(search_device_disconnected());

    auto user_type = co_await get_logged_in_user_type(internal);
    if (user_type == 0) {
        platform::log(LogLevel::warn, kFindLogTarget,
                      "Client does not have last_logged_in_user_type, defaulting to QX_CRYPTO_USER");
        user_type = 1;
    }
    std::vector<asio::awaitable<FoundKeys>> searches;
    searches.reserve(connections->size());
    if (user_type == 2 || user_type == 3 || user_type == 6) {
        if (!template_.attributes_store.empty()) {
            const std::array allowed{core::UserRole(core::UserRole::Kind::CryptoUser)};
            co_return std::unexpected(core::to_operation_error<KeyReferenceError>(core::AuthenticationError::incorrect_user_role(
                core::UserRole(core::UserRole::Kind::Admin), "find key with attributes", allowed)));
        }
        platform::log(LogLevel::trace, kFindLogTarget, "Getting keys as an admin");
        for (const auto& connection : *connections) searches.push_back(find_all_keys_on_connection(connection));
    } else if (user_type == 1) {
        if (only_certificates_match(template_.attributes_store)) co_return std::vector<HsmKey>{};
        platform::log(LogLevel::trace, kFindLogTarget, "Getting keys by Attributes as a crypto user");
        std::vector<core::Attribute> attributes;
        for (auto& [tag, attribute] : template_.attributes_store) attributes.push_back(std::move(attribute));
        codec::SubTemplateMap sub_templates;
        for (auto& [which, sub] : template_.sub_template_builders) {
            auto& list = sub_templates[which];
            for (auto& [tag, attribute] : sub.attributes) list.push_back(std::move(attribute));
        }
        template_.attributes_store.clear();
        template_.sub_template_builders.clear();
        for (const auto& connection : *connections) {
            searches.push_back(find_objects_on_connection(connection, attributes, sub_templates));
        }
    } else {
        co_return std::unexpected(core::internal_error<KeyReferenceError>(
            core::InnerErrorBox(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn))));
    }

    auto results = co_await async::join_all(std::move(searches));
    if (auto failed = judge_find_results(results)) co_return std::unexpected(std::move(*failed));
    std::vector<HsmKey> keys;
    for (auto& [handle, key] : merge_found_keys(results)) keys.push_back(std::move(key));
    co_return keys;
}

ProviderFindKeyBuilder find_key_builder(std::weak_ptr<SessionState> session) {
    return ProviderFindKeyBuilder(std::move(session));
}

asio::awaitable<FoundKeys> find_keys(std::weak_ptr<SessionState> session, std::vector<core::Attribute> attributes) {
    auto builder = find_key_builder(std::move(session));
    for (auto& attribute : attributes) {
        if (auto added = builder.add_attribute(std::move(attribute)); !added) co_return std::unexpected(std::move(added.error()));
    }
    co_return co_await std::move(builder).find();
}

}  // namespace velmora::session
