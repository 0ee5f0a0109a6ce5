#include "session/keys/get_attributes.hpp"

#include <utility>

#include "codec/attribute_commands.hpp"
#include "codec/attribute_encoding.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/metrics.hpp"
#include "session/keys/derived_attributes.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::AttributeTag;
using platform::LogLevel;
using provider::AttributeAccessError;
using provider::AttributeAccessErrorKind;
using provider::GetAttributesError;
using provider::GetAttributesErrorKind;

namespace {

namespace get_attributes_detail {

using Results = std::vector<GetAttributeResult>;

GetAttributeError from_firmware(core::FirmwareError error) {
    using Fw = core::FirmwareErrorKind;
    auto logged = [&error](GetAttributeError converted) {
        platform::log(LogLevel::err, kGetAttributeLogTarget, "{}", error.display());
        return converted;
    };
    switch (error.kind()) {
        case Fw::FunctionFailed:
            return logged(core::to_operation_error<GetAttributeError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
        case Fw::DeviceFailure:
            return logged(core::to_operation_error<GetAttributeError>(core::DeviceError(core::DeviceErrorKind::DeviceError)));
        case Fw::UserNotLoggedIn:
            return logged(core::to_operation_error<GetAttributeError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn)));
        case Fw::InvalidObject:
        case Fw::InvalidKey:
        case Fw::KeyNotFound: return logged(GetAttributeError(GetAttributeErrorKind::InvalidObject));
        case Fw::AttributeTypeInvalid: return logged(GetAttributeError(GetAttributeErrorKind::AttributeTypeInvalid));
        case Fw::TokenNotPresent:
            return logged(core::to_operation_error<GetAttributeError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
        default: break;
    }
    return core::to_operation_error<GetAttributeError>(core::ProviderError::internal(std::move(error)));
}

GetAttributeError from_response(codec::GetAttributeResponseError error) {
    using K = codec::GetAttributeResponseErrorKind;
    if (error.kind() == K::DataBufferTooSmall) return GetAttributeError(GetAttributeErrorKind::DataBufferTooSmall);
    if (error.kind() == K::FirmwareError) {
        if (const auto* firmware = error.payload_as<core::FirmwareError>()) return from_firmware(*firmware);
    }
    return core::to_operation_error<GetAttributeError>(core::ProviderError::internal(std::move(error)));
}

GetAttributeError from_request_builder(codec::GetAttributeRequestError error) {
    if (error.kind() == codec::GetAttributeRequestErrorKind::UnsupportedAttribute) {
        platform::log(LogLevel::err, kGetAttributeLogTarget, "{}", error.display());
        return GetAttributeError(GetAttributeErrorKind::AttributeTypeInvalid);
    }
    return core::to_operation_error<GetAttributeError>(core::ProviderError::internal(std::move(error)));
}

// A refused attribute type belongs to the one attribute; every other failure to the run.
AttributeReadOutcome settle(AttributeTag tag, GetAttributeError error) {
    if (error.kind() != GetAttributeErrorKind::AttributeTypeInvalid) return std::unexpected(std::move(error));
    // The HSM calls the attribute invalid on objects that cannot change it; callers read
    // that as modifiable.
    if (tag == AttributeTag::Modifiable) return attribute_value(core::Attribute::of<AttributeTag::Modifiable>(true));
    return attribute_failure(tag, AttributeAccessError(AttributeAccessErrorKind::AttributeInvalid));
}

ChoiceErrorInto<GetAttributeError> logged_choice_error() {
    return [](GetHsmConnectionError error) { return get_hsm_connection_error_into_op_error<GetAttributeError>(error, true); };
}

asio::awaitable<std::expected<marshaling::HsmRequest, GetAttributeError>> single_request_for(ConnectionRef connection,
                                                                                          std::uint64_t handle,
                                                                                          AttributeTag tag) {
    platform::log(LogLevel::trace, kGetAttributeLogTarget, "Generating a request packet to send over e2e");
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) co_return std::unexpected(core::to_operation_error<GetAttributeError>(std::move(session_handle.error())));
    auto request = codec::create_get_attribute_request(*session_handle, handle, codec::empty_attribute(tag));
    if (!request) co_return std::unexpected(from_request_builder(std::move(request.error())));
    co_return std::move(*request);
}

asio::awaitable<std::expected<marshaling::HsmRequest, GetAttributeError>> sub_template_request_for(
    ConnectionRef connection, std::uint64_t handle, core::SubTemplateKind kind) {
    platform::log(LogLevel::trace, kGetAttributeLogTarget, "Generating a request packet to send over e2e for sub template");
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) co_return std::unexpected(core::to_operation_error<GetAttributeError>(std::move(session_handle.error())));
    auto request = codec::create_get_sub_template_request(*session_handle, handle, kind, codec::kSubTemplateBufferLength);
    if (!request) co_return std::unexpected(from_request_builder(std::move(request.error())));
    co_return std::move(*request);
}

// The value bytes of one get-attribute command for the key, or the command's error.
asio::awaitable<std::expected<std::vector<std::uint8_t>, GetAttributeError>> read_value_bytes(const BreltonSessionInternal& session,
                                                                        const HsmKey& key,
                                                                        RequestMaker<GetAttributeError> maker,
                                                                        const DriverIo& io) {
    RequestTarget target = OneKey{key};
    ChoiceErrorInto<GetAttributeError> on_choice = logged_choice_error();
    auto answered = co_await run_session_request<GetAttributeError>(session, std::move(target), RequestSafety::Repeatable,
                                                                    std::move(maker), std::move(on_choice), io);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    auto bytes = codec::process_get_attribute_response(std::move(answered->response));
    if (!bytes) {
        co_await update_metrics(bytes.error(), *answered->connection);
        co_return std::unexpected(from_response(std::move(bytes.error())));
    }
    co_return std::move(*bytes);
}

// Every entry of one nested template, marked with its kind.
asio::awaitable<std::expected<Results, GetAttributesError>> read_sub_template(const BreltonSessionInternal& session,
                                                                            const HsmKey& key,
                                                                            core::SubTemplateKind kind,
                                                                            const DriverIo& io) {
    auto handle = co_await require_key_available<GetAttributeError>(session, key);
    if (!handle) co_return std::unexpected(into_get_attributes_error(std::move(handle.error())));
    platform::log(LogLevel::trace, kGetAttributeLogTarget, "HSM key handle is {}", *handle);
    RequestMaker<GetAttributeError> maker = [h = *handle, kind](ConnectionRef connection) {
        return sub_template_request_for(std::move(connection), h, kind);
    };
    auto bytes = co_await read_value_bytes(session, key, std::move(maker), io);
    if (!bytes) co_return std::unexpected(into_get_attributes_error(std::move(bytes.error())));
    auto entries = codec::parse_attribute_list(std::move(*bytes));
    if (!entries) {
        co_return std::unexpected(
            core::to_operation_error<GetAttributesError>(core::ProviderError::internal(std::move(entries.error()))));
    }
    Results out;
    out.reserve(entries->size());
    for (auto& entry : *entries) {
        if (entry) {
            out.push_back(GetAttributeResult{std::move(*entry), kind});
            continue;
        }
        const auto* asked = entry.error().kind() == core::AttributeValueErrorKind::UnsupportedAttribute
                                ? entry.error().fields().front().as_attribute()
                                : nullptr;
        if (asked == nullptr) {
            co_return std::unexpected(
                core::to_operation_error<GetAttributesError>(core::ProviderError::internal(std::move(entry.error()))));
        }
        auto failed = attribute_failure(asked->tag(), AttributeAccessError(AttributeAccessErrorKind::AttributeInvalid));
        failed.sub_template = kind;
        out.push_back(std::move(failed));
    }
    co_return out;
}

asio::awaitable<std::expected<Results, GetAttributesError>> execute_query(std::shared_ptr<BreltonSession> session,
                                                                        HsmKey key,
                                                                        std::vector<core::Attribute> attributes,
                                                                        std::vector<SubTemplateRequest> sub_templates,
                                                                        const DriverIo& io) {
    co_return co_await run_get_attributes(session->internal(), std::move(key), std::move(attributes),
                                          std::move(sub_templates), io);
}

}  // namespace get_attributes_detail

}  // namespace

GetAttributeResult attribute_value(core::Attribute value) { return GetAttributeResult{std::move(value), std::nullopt}; }

GetAttributeResult attribute_failure(AttributeTag tag, AttributeAccessError error) {
    return GetAttributeResult{std::unexpected(AttributeFailure{tag, std::move(error)}), std::nullopt};
}

GetAttributesError into_get_attributes_error(GetAttributeError error) {
    using K = GetAttributeErrorKind;
    using Out = GetAttributesErrorKind;
    switch (error.kind()) {
        case K::Authentication: {
            const auto* auth = error.payload_as<core::AuthenticationError>();
            if (auth != nullptr && auth->kind() == core::AuthenticationErrorKind::UserNotLoggedIn) {
                return GetAttributesError(Out::UserNotLoggedIn);
            }
            break;
        }
        case K::InvalidObject: return GetAttributesError(Out::InvalidObject);
        case K::Device: return GetAttributesError(Out::Device, error.fields());
        case K::Provider: return GetAttributesError(Out::Provider, error.fields());
        case K::KeyUsage: return GetAttributesError(Out::KeyUsage, error.fields());
        default: break;
    }
    return core::to_operation_error<GetAttributesError>(core::ProviderError::internal(std::move(error)));
}

asio::awaitable<AttributeReadOutcome> get_single_attribute(const BreltonSessionInternal& session, HsmKey key,
                                                           AttributeTag tag, const DriverIo& io) {
    using namespace get_attributes_detail;
    auto handle = co_await require_key_available<GetAttributeError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    RequestMaker<GetAttributeError> maker = [h = *handle, tag](ConnectionRef connection) {
        return single_request_for(std::move(connection), h, tag);
    };
    auto bytes = co_await read_value_bytes(session, key, std::move(maker), io);
    if (!bytes) co_return settle(tag, std::move(bytes.error()));
    auto value = codec::decode_attribute_value(codec::empty_attribute(tag), *bytes);
    if (!value) {
        platform::log(LogLevel::err, kGetAttributeLogTarget, "Error creating new Attribute with returned data: {}",
                      value.error().display());
        co_return attribute_failure(tag, core::internal_error<AttributeAccessError>(std::move(value.error())));
    }
    co_return attribute_value(std::move(*value));
}

asio::awaitable<std::expected<std::vector<GetAttributeResult>, GetAttributesError>> run_get_attributes(
    const BreltonSessionInternal& session, HsmKey key, std::vector<core::Attribute> attributes,
    std::vector<SubTemplateRequest> sub_templates, const DriverIo& io) {
    using namespace get_attributes_detail;
    Results out;
    out.reserve(attributes.size());
    for (const auto& attribute : attributes) {
        const AttributeTag tag = attribute.tag();
        if (core::is_secret_attribute(tag)) {
            out.push_back(attribute_failure(tag, AttributeAccessError(AttributeAccessErrorKind::AttributeSensitive)));
            continue;
        }
        if (is_derived_attribute(tag)) {
            auto derived = co_await read_derived_attribute(session, key, tag, io);
            if (!derived) co_return std::unexpected(std::move(derived.error()));
            out.push_back(std::move(*derived));
            continue;
        }
        auto read = co_await get_single_attribute(session, key, tag, io);
        if (!read) co_return std::unexpected(into_get_attributes_error(std::move(read.error())));
        out.push_back(std::move(*read));
    }
    for (const auto& sub_template : sub_templates) {
        auto entries = co_await read_sub_template(session, key, sub_template.kind, io);
        if (!entries) co_return std::unexpected(std::move(entries.error()));
        for (auto& entry : *entries) out.push_back(std::move(entry));
    }
    co_return out;
}

SubTemplateHandle& SubTemplateHandle::add_attribute(core::Attribute attribute) {
    builder_->sub_templates_[index_].attributes.push_back(std::move(attribute));
    return *this;
}

SubTemplateHandle& SubTemplateHandle::set_attribute_if_unset(core::Attribute attribute) {
    platform::log(LogLevel::debug, kGetAttributeLogTarget, "Setting {} since it's not set", attribute.debug());
    return add_attribute(std::move(attribute));
}

GetAttributesBuilder& GetAttributesBuilder::add_attribute(core::Attribute attribute) {
    attributes_.push_back(std::move(attribute));
    return *this;
}

GetAttributesBuilder& GetAttributesBuilder::set_attribute_if_unset(core::Attribute attribute) {
    platform::log(LogLevel::debug, kGetAttributeLogTarget, "Setting {} since it's not set", attribute.debug());
    return add_attribute(std::move(attribute));
}

std::expected<SubTemplateHandle, core::AttributeTemplateError> GetAttributesBuilder::add_sub_template(
    core::SubTemplateKind kind) {
    for (const auto& existing : sub_templates_) {
        if (existing.kind == kind) return std::unexpected(core::AttributeTemplateError::invalid_sub_template(kind));
    }
    sub_templates_.push_back(SubTemplateRequest{kind, {}});
    return SubTemplateHandle(*this, sub_templates_.size() - 1);
}

asio::awaitable<std::expected<std::vector<GetAttributeResult>, GetAttributesError>> GetAttributesBuilder::execute(
    const DriverIo& io) && {
    return get_attributes_detail::execute_query(std::move(session_), std::move(key_), std::move(attributes_),
                                                std::move(sub_templates_), io);
}

}  // namespace velmora::session
