#include "session/keys/key_pair_generation.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/join.hpp"
#include "connection/masked_object.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/availability/key_replication.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/request_driver.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/new_key_cleanup.hpp"
#include "session/keys/persist_key.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/share_users.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::AttributeTag;
using platform::LogLevel;
using PairResult = std::expected<GeneratedKeyPair, KeyPairCreationError>;

namespace {

constexpr std::array<std::uint8_t, 5> kPairgenEd25519Params = {0x06, 0x03, 0x2B, 0x65, 0x70};

KeyPairCreationError pairgen_template_error(core::AttributeTemplateErrorKind kind,
                                            std::optional<core::AttributeKind> attribute) {
    return core::to_operation_error<KeyPairCreationError>(core::AttributeTemplateError::about(kind, attribute));
}

KeyPairCreationError pairgen_device_error(core::DeviceErrorKind kind) {
    return core::to_operation_error<KeyPairCreationError>(core::DeviceError(kind));
}

KeyPairCreationError pairgen_provider_error(core::ProviderErrorKind kind) {
    return core::to_operation_error<KeyPairCreationError>(core::ProviderError(kind));
}

KeyPairCreationError pairgen_internal_provider_error(core::InnerErrorBox inner) {
    return core::to_operation_error<KeyPairCreationError>(core::ProviderError::internal(std::move(inner)));
}

// The generate request carries no key material (no generate mode accepts a Value or a
// private component), so it may leave secret memory for the driver's plain request.
marshaling::HsmRequest pair_plain_request(marshaling::SecretHsmRequest& request) {
    const auto ext = request.extended_header();
    const auto payload = request.payload();
    return marshaling::HsmRequest(request.header(), marshaling::Bytes(ext.begin(), ext.end()),
                                  marshaling::Bytes(payload.begin(), payload.end()));
}

bool pairgen_is_ed25519(const ProviderAttributeTemplateBuilder& public_template) {
    const auto it = public_template.attributes_store.find(AttributeTag::EcParams);
    if (it == public_template.attributes_store.end()) return false;
    const auto* params = it->second.get<AttributeTag::EcParams>();
    return params != nullptr && std::equal(params->begin(), params->end(), kPairgenEd25519Params.begin(),
                                           kPairgenEd25519Params.end());
}

std::optional<core::AttributeKind> pairgen_quoted_attribute(const codec::GenerateKeyPairRequestError& error,
                                                            std::span<const core::Attribute> attributes) {
    const auto& fields = error.fields();
    const std::string* quoted = fields.empty() ? nullptr : fields[0].as_text();
    if (quoted == nullptr) return std::nullopt;
    for (const auto& attribute : attributes) {
        if (attribute.display() == *quoted) return attribute.kind();
    }
    return std::nullopt;
}

std::vector<core::Attribute> pairgen_values(const ProviderAttributeTemplateBuilder& t) {
    std::vector<core::Attribute> out;
    out.reserve(t.attributes_store.size());
    for (const auto& [tag, attribute] : t.attributes_store) out.push_back(attribute);
    return out;
}

}  // namespace

std::expected<void, core::AttributeError> set_key_pair_default_attributes(ProviderKeyPairBuilder& builder) {
    using core::Attribute;
    auto& priv = builder.private_attributes_template();
    auto& pub = builder.public_attributes_template();
    const std::pair<ProviderAttributeTemplateBuilder*, Attribute> defaults[] = {
        {&priv, Attribute::of<AttributeTag::KeyType>(builder.key_type())},
        {&priv, Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::PrivateKey)},
        {&pub, Attribute::of<AttributeTag::KeyType>(builder.key_type())},
        {&pub, Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::PublicKey)},
        {&priv, Attribute::of<AttributeTag::Token>(false)},
        {&pub, Attribute::of<AttributeTag::Token>(false)},
        {&priv, Attribute::of<AttributeTag::Derive>(false)},
        {&pub, Attribute::of<AttributeTag::Derive>(false)},
    };
    for (const auto& [target, attribute] : defaults) {
        if (auto set = target->set_attribute_if_unset(attribute); !set) return std::unexpected(std::move(set.error()));
    }
    return {};
}

KeyPairCreationError key_pair_error_from_firmware_error(core::FirmwareError error) {
    using Fw = core::FirmwareErrorKind;
    using TK = core::AttributeTemplateErrorKind;
    switch (error.kind()) {
        case Fw::FunctionFailed: return pairgen_provider_error(core::ProviderErrorKind::FunctionFailed);
        case Fw::DeviceFailure: return pairgen_device_error(core::DeviceErrorKind::DeviceError);
        case Fw::UserNotLoggedIn:
            return core::to_operation_error<KeyPairCreationError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case Fw::AttributeValueInvalid: return pairgen_template_error(TK::InvalidAttributeValue, std::nullopt);
        case Fw::AttributeTypeInvalid: return pairgen_template_error(TK::InvalidAttribute, std::nullopt);
        case Fw::AttributeReadOnly: return pairgen_template_error(TK::AttributeReadOnly, std::nullopt);
        case Fw::TemplateInconsistent:
            return core::to_operation_error<KeyPairCreationError>(core::AttributeTemplateError(TK::InvalidTemplate));
        case Fw::Throttled: return pairgen_device_error(core::DeviceErrorKind::Throttled);
        default: break;
    }
    return pairgen_internal_provider_error(core::InnerErrorBox(std::move(error)));
}

KeyPairCreationError key_pair_error_from_request_error(codec::GenerateKeyPairRequestError error,
                                                       std::span<const core::Attribute> attributes) {
    using K = codec::GenerateKeyPairRequestErrorKind;
    switch (error.kind()) {
        case K::InvalidAttribute: {
            platform::log(LogLevel::err, kKeyPairLogTarget, "{}", error.display());
            return pairgen_template_error(core::AttributeTemplateErrorKind::InvalidAttribute,
                                          pairgen_quoted_attribute(error, attributes));
        }
        case K::InvalidSubTemplate: {
            platform::log(LogLevel::err, kKeyPairLogTarget, "{}", error.display());
            const auto& fields = error.fields();
            auto which = fields.empty() ? std::nullopt : fields[0].as_name<core::SubTemplateKind>();
            return core::to_operation_error<KeyPairCreationError>(core::AttributeTemplateError::invalid_sub_template(
                which.value_or(core::SubTemplateKind::UnwrapTemplate)));
        }
        default: break;
    }
    return core::internal_error<KeyPairCreationError>(core::InnerErrorBox(std::move(error)));
}

// Outside the anonymous namespace: coroutine frames may not hold types without linkage.
namespace pairgen_detail {

// What every attempt's request is made from; the builder's own templates stay untouched.
struct PairRequestInput {
    const BreltonSessionInternal* session = nullptr;
    ProviderKeyPairBuilder* builder = nullptr;
};

// The share users' ids on the chosen HSM; none when the builder names no users.
asio::awaitable<std::expected<codec::ShareUsers, KeyPairCreationError>> share_user_ids(
    const PairRequestInput& input, const connection::HsmConnection& connection) {
    const auto& names = input.builder->share_users();
    if (!names) co_return codec::ShareUsers{};
    auto listing = co_await list_users_on_connections(*input.session);
    if (!listing) {
        co_return std::unexpected(core::carry_over<KeyPairCreationError>(listing.error(), {"Device", "Provider"}));
    }
    if (auto checked = build_node_user_map(listing->users, *names); !checked) {
        co_return std::unexpected(pairgen_internal_provider_error(core::InnerErrorBox(std::move(checked.error()))));
    }
    const auto node_id = connection.read_node_id();
    if (!node_id) {
        platform::log(LogLevel::err, kKeyPairLogTarget, "Failed to retrieve node ID from HSM connection");
        co_return std::unexpected(pairgen_provider_error(core::ProviderErrorKind::FunctionFailed));
    }
    auto ids = get_share_user_ids_for_node(listing->nodes, *node_id, *names);
    if (!ids) co_return std::unexpected(pairgen_internal_provider_error(core::InnerErrorBox(std::move(ids.error()))));
    co_return codec::ShareUsers(std::move(*ids));
}

// A request the codec refused, with the attributes it may quote.
struct PairRequestRefusal {
    codec::GenerateKeyPairRequestError error;
    std::vector<core::Attribute> named;
};

// The generation on the HSM each attempt goes to, with the share users' ids on that HSM.
// A refusal counts against the connection where the error says so.
struct GenerateKeyPairCommand {
    using Error = KeyPairCreationError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::NotRepeatable, .prepares = true};

    const PairRequestInput* input = nullptr;

    [[nodiscard]] asio::awaitable<std::expected<codec::ShareUsers, Error>> prepare(
        connection::HsmConnection& connection) const {
        return share_user_ids(*input, connection);
    }
    [[nodiscard]] std::expected<marshaling::HsmRequest, PairRequestRefusal> request(std::uint32_t session_handle,
                                                                                    codec::ShareUsers users) const {
        auto pub = input->builder->public_attributes_template();
        auto priv = input->builder->private_attributes_template();
        std::vector<core::Attribute> named = pairgen_values(pub);
        for (auto& a : pairgen_values(priv)) named.push_back(std::move(a));
        auto pub_taken = pub.take_attributes();
        auto priv_taken = priv.take_attributes();
        auto request = codec::create_generate_key_pair_request(
            session_handle, input->builder->key_type(), std::move(pub_taken.attributes),
            std::move(pub_taken.sub_templates), std::move(priv_taken.attributes), std::move(priv_taken.sub_templates),
            std::move(users));
        if (!request) return std::unexpected(PairRequestRefusal{std::move(request.error()), std::move(named)});
        return pair_plain_request(*request);
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        return codec::process_generate_key_pair_response(std::move(response));
    }
    static Error error(CommandFailure<PairRequestRefusal, core::FirmwareError> failure) {
        return failure.read(
            [](PairRequestRefusal refusal) -> Error {
                return key_pair_error_from_request_error(std::move(refusal.error), refusal.named);
            },
            [](core::FirmwareError error) -> Error { return key_pair_error_from_firmware_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

// The key object of one new half: its cloning object first, unless it is a session object.
asio::awaitable<std::expected<HsmKey, KeyPairCreationError>> create_new_key_object(
    std::shared_ptr<connection::HsmConnection> connection, std::uint32_t session_handle, std::uint64_t handle) {
    HsmKeyBuilder key_builder;
    key_builder.set_key_handle(handle).set_connection(connection);
    if (!is_session_handle(handle)) {
        if (auto extracted = co_await connection::extract_masked_object(*connection, handle, session_handle)) {
            key_builder.set_masked_object(secret_alloc::SecretVec::from_vec(std::move(*extracted)));
        } else {
            platform::log(LogLevel::warn, kKeyPairLogTarget, "CC000: Cannot retrieve cloning object for new key {} due to: {}",
                          handle, extracted.error().display());
        }
    }
    auto key = co_await key_builder.build();
    if (!key) co_return std::unexpected(core::internal_error<KeyPairCreationError>(core::InnerErrorBox(std::move(key.error()))));
    co_return std::move(*key);
}

// Runs both halves' steps together.
asio::awaitable<void> both(asio::awaitable<void> first, asio::awaitable<void> second) {
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(std::move(first));
    ops.push_back(std::move(second));
    co_await async::join_all(std::move(ops));
}

}  // namespace pairgen_detail

asio::awaitable<PairResult> generate_key_pair(ProviderKeyPairBuilder builder) {
    using TK = core::AttributeTemplateErrorKind;
    for (auto* half : {&builder.private_attributes_template(), &builder.public_attributes_template()}) {
        if (const auto missing = half->missing_required_attribute()) {
            platform::log(LogLevel::err, kKeyPairLogTarget, "{}", session::missing_attribute(*missing).display());
            co_return std::unexpected(
                core::to_operation_error<KeyPairCreationError>(core::AttributeTemplateError(TK::IncompleteTemplate)));
        }
    }
    if (auto defaults = set_key_pair_default_attributes(builder); !defaults) {
        co_return std::unexpected(core::internal_error<KeyPairCreationError>(core::InnerErrorBox(std::move(defaults.error()))));
    }

    const auto session = builder.provider_session().lock();
    if (!session) {
        co_return std::unexpected(
            core::to_operation_error<KeyPairCreationError>(core::SessionError(core::SessionErrorKind::SessionHandleInvalid)));
    }
    if (!session->is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<KeyPairCreationError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    const auto& record = session->internal();
    if (builder.key_type() == core::KeyType::MlDsa) {
        auto allowed = check_server_feature<KeyPairCreationError>(record, cluster::Feature::AllowMldsa,
                                                                  "MLDSA key generation not available");
        if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    }
    if (pairgen_is_ed25519(builder.public_attributes_template())) {
        // Either feature will do; any failure of a check counts as the feature missing.
        const bool pure = check_server_feature<KeyPairCreationError>(record, cluster::Feature::Ed25519,
                                                                     "Ed25519 key generation")
                              .has_value();
        const bool prehashed = check_server_feature<KeyPairCreationError>(record, cluster::Feature::Ed25519ph,
                                                                          "Ed25519ph key generation")
                                   .has_value();
        if (!pure && !prehashed) {
            co_return std::unexpected(core::to_operation_error<KeyPairCreationError>(core::ProviderError::operation_not_implemented(
                "Ed25519 key generation not available - neither Ed25519 nor Ed25519ph feature enabled")));
        }
    }
    const auto provider = get_provider_connection(record);
    if (!provider) co_return std::unexpected(pairgen_device_error(core::DeviceErrorKind::Disconnected));
    const bool check_availability = (*provider)->flags().check_key_availability_at_creation;

    const pairgen_detail::PairRequestInput input{&record, &builder};
    RequestTarget target = AnyConnection{};
    pairgen_detail::GenerateKeyPairCommand command{&input};
    const DriverIo io{.time_limit = kKeyPairGenerationTimeLimit};
    auto generated = co_await run_session_request(record, std::move(target), std::move(command), io);
    if (!generated) co_return std::unexpected(std::move(generated.error()));
    const auto connection = std::move(generated->connection);
    const auto handles = &generated->value;
    platform::log(LogLevel::info, kKeyPairLogTarget, "Keypair created on the HSM. with handle: {}, and {}",
                  handle_text(handles->public_key), handle_text(handles->private_key));

    auto session_handle = connection->get_session_handle();
    if (!session_handle) {
        // Nothing else can reach the new objects: remove them rather than leave them behind.
        co_await pairgen_detail::both(discard_new_object(connection, handles->private_key, kKeyPairLogTarget),
                                      discard_new_object(connection, handles->public_key, kKeyPairLogTarget));
        co_return std::unexpected(core::to_operation_error<KeyPairCreationError>(std::move(session_handle.error())));
    }
    auto [made_private, made_public] =
        co_await async::join(pairgen_detail::create_new_key_object(connection, *session_handle, handles->private_key),
                             pairgen_detail::create_new_key_object(connection, *session_handle, handles->public_key));
    if (!made_private || !made_public) {
        // Without both key objects the pair is of no use: remove it rather than leave it behind.
        co_await pairgen_detail::both(discard_new_object(connection, handles->private_key, kKeyPairLogTarget),
                                      discard_new_object(connection, handles->public_key, kKeyPairLogTarget));
        co_return std::unexpected(std::move(made_public ? made_private.error() : made_public.error()));
    }
    HsmKey private_key = std::move(*made_private);
    HsmKey public_key = std::move(*made_public);

    // Key pairs take the generated-key announcement too: the kind covers every generation.
    const std::weak_ptr<SessionState> weak = session;
    co_await pairgen_detail::both(synchronize_cluster(weak, public_key, codec::KeyCacheOperation::GenerateSymmetricKey),
                                  synchronize_cluster(weak, private_key, codec::KeyCacheOperation::GenerateSymmetricKey));

    if (check_availability &&
        (!is_key_available_on_enough_hsms(private_key) || !is_key_available_on_enough_hsms(public_key))) {
        platform::log(LogLevel::err, kKeyPairLogTarget,
                      "KS000: Unable to synchronize key pair to cluster during creation, deleting key pair.");
        std::string text = fmt::format("PrivateKey: {}, PublicKey: {}", private_key.handle(), public_key.handle());
        co_await pairgen_detail::both(
            delete_new_key(record, session->mode(), private_key, private_key.debug(), kKeyPairLogTarget),
            delete_new_key(record, session->mode(), public_key, public_key.debug(), kKeyPairLogTarget));
        co_return std::unexpected(KeyPairCreationError(
            session::KeyPairCreationErrorKind::KeyCreation,
            core::payload(core::InnerErrorBox(session::key_availability_not_met(std::move(text), kMinHsmsForNewKey)))));
    }
    co_return GeneratedKeyPair{std::move(private_key), std::move(public_key)};
}

}  // namespace velmora::session
