/*
 * Answers a query about one key by reading the requested attributes one after another, then the
 * nested templates, and collecting an entry for each answer. Small maker objects hand
 * run_key_command a command for the key's handle; that command builds the request, decodes the
 * answer and turns each failure into a GetAttributeError. A refusal then either settles into the
 * entry of its one attribute or is widened to a GetAttributesError, which ends the run and drops
 * the entries gathered so far. The builder collects the lists and gives them up by move when the
 * query is executed.
 */
#include "session/keys/get_attributes.hpp"

#include <utility>

#include "codec/attribute_commands.hpp"
#include "codec/attribute_encoding.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/availability/key_command.hpp"
#include "session/core/metrics.hpp"
#include "session/keys/derived_attributes.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::AttributeTag;
using platform::LogLevel;

GetAttributeError get_attribute_error_from_firmware_error(core::FirmwareError error) {
    using Fw = core::FirmwareErrorKind;
    // Holds the error by reference, so it may be called only while the error is intact. The cases
    // below build their results from constants, and the one move of the error comes after the
    // switch.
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
        // Three firmware kinds become one InvalidObject, so callers cannot tell them apart; the
        // logged text is where the difference survives.
        case Fw::InvalidObject:
        case Fw::InvalidKey:
        case Fw::KeyNotFound: return logged(GetAttributeError(GetAttributeErrorKind::InvalidObject));
        case Fw::AttributeTypeInvalid: return logged(GetAttributeError(GetAttributeErrorKind::AttributeTypeInvalid));
        case Fw::TokenNotPresent:
            return logged(core::to_operation_error<GetAttributeError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
        default: break;
    }
    // Kinds without a case above get the generic conversion and no log line here.
    return core::to_operation_error<GetAttributeError>(std::move(error));
}

// Named, not anonymous: a coroutine frame of the driver holds the records.
namespace get_attributes_records {

GetAttributeError from_response(codec::GetAttributeResponseError error) {
    using K = codec::GetAttributeResponseErrorKind;
    if (error.kind() == K::DataBufferTooSmall) return GetAttributeError(GetAttributeErrorKind::DataBufferTooSmall);
    if (error.kind() == K::FirmwareError) {
        // Without a firmware payload the error drops to the internal conversion below. The payload
        // is passed on as a copy, because it belongs to the error being read.
        if (const auto* firmware = error.payload_as<core::FirmwareError>()) {
            return get_attribute_error_from_firmware_error(*firmware);
        }
    }
    return core::to_operation_error<GetAttributeError>(core::ProviderError::internal(std::move(error)));
}

// An attribute the codec cannot put into a request gets the same kind as one the HSM refuses. For
// a single read, settle then turns it into that attribute's own entry and the run goes on,
// although nothing was sent.
GetAttributeError from_request_builder(codec::GetAttributeRequestError error) {
    if (error.kind() == codec::GetAttributeRequestErrorKind::UnsupportedAttribute) {
        platform::log(LogLevel::err, kGetAttributeLogTarget, "{}", error.display());
        return GetAttributeError(GetAttributeErrorKind::AttributeTypeInvalid);
    }
    return core::to_operation_error<GetAttributeError>(core::ProviderError::internal(std::move(error)));
}

// What the two reads share: the answer's value bytes, read into secret memory (a nested
// template may hold key material), a refusal charged to the connection as the codec
// reports it, a failed lookup with its line.
struct AttributeReadCommand {
    using Error = GetAttributeError;
    // A read changes nothing on the HSM, so the request may be sent again. Own goes with
    // charge_refusal below, which does the counting for these commands.
    static constexpr CommandTraits kTraits{.safety = RequestSafety::Repeatable, .refusal_charge = RefusalCharge::Own};

    std::uint64_t key_handle = 0;

    [[nodiscard]] auto answer(marshaling::SecretHsmResponse response) const {
        return codec::process_get_attribute_response(std::move(response));
    }
    // One reader for each stage that can fail: building the request, the HSM's answer, choosing an
    // HSM, and the connection. The first two need conversions of their own because the codec's
    // error types differ.
    static Error error(CommandFailure<codec::GetAttributeRequestError, codec::GetAttributeResponseError> failure) {
        return failure.read(
            [](codec::GetAttributeRequestError error) -> Error { return from_request_builder(std::move(error)); },
            [](codec::GetAttributeResponseError error) -> Error { return from_response(std::move(error)); },
            logged_choice_error,
            standard_connection_error);
    }
    // Takes the refusal by const reference, so it is still whole when it is converted for the
    // caller. The empty success says that counting adds no failure of its own.
    static asio::awaitable<std::expected<void, Error>> charge_refusal(const codec::GetAttributeResponseError& refusal,
                                                                      connection::HsmConnection& connection) {
        co_await update_metrics(refusal, connection);
        co_return std::expected<void, Error>{};
    }
};

struct GetAttributeCommand : AttributeReadCommand {
    AttributeTag tag{};

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kGetAttributeLogTarget, "Generating a request packet to send over e2e");
        // The empty attribute carries the type and no value. get_single_attribute decodes the
        // answer against an empty attribute of the same tag, so the two must stay in step.
        return codec::create_get_attribute_request(session_handle, key_handle, codec::empty_attribute(tag));
    }
};

struct GetSubTemplateCommand : AttributeReadCommand {
    core::SubTemplateKind kind{};

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kGetAttributeLogTarget, "Generating a request packet to send over e2e for sub template");
        // The buffer has a fixed length. An answer reported as too large for it becomes
        // DataBufferTooSmall, which ends the whole run as an internal error.
        return codec::create_get_sub_template_request(session_handle, key_handle, kind, codec::kSubTemplateBufferLength);
    }
};

// The makers run_key_command calls with the key's handle: types of their own, since
// coroutine frames hold them.
struct AttributeRead {
    AttributeTag tag{};
    // The inner braces fill the base class with the handle, the second value fills the tag. This
    // needs the command to stay an aggregate with the handle as the first member of its base.
    GetAttributeCommand operator()(std::uint64_t handle) const { return GetAttributeCommand{{handle}, tag}; }
};

struct SubTemplateRead {
    core::SubTemplateKind kind{};
    GetSubTemplateCommand operator()(std::uint64_t handle) const {
        platform::log(LogLevel::trace, kGetAttributeLogTarget, "HSM key handle is {}", handle);
        return GetSubTemplateCommand{{handle}, kind};
    }
};

}  // namespace get_attributes_records

namespace {

namespace get_attributes_detail {

using get_attributes_records::AttributeRead;
using get_attributes_records::SubTemplateRead;
using Results = std::vector<GetAttributeResult>;

// A refused attribute type belongs to the one attribute; every other failure to the run.
AttributeReadOutcome settle(AttributeTag tag, GetAttributeError error) {
    // DataBufferTooSmall also leaves here, so one value too large for its buffer ends the run
    // rather than marking its attribute.
    if (error.kind() != GetAttributeErrorKind::AttributeTypeInvalid) return std::unexpected(std::move(error));
    // The HSM calls the attribute invalid on objects that cannot change it; callers read
    // that as modifiable.
    if (tag == AttributeTag::Modifiable) return attribute_value(core::Attribute::of<AttributeTag::Modifiable>(true));
    return attribute_failure(tag, AttributeAccessError(AttributeAccessErrorKind::AttributeInvalid));
}

// Every entry of one nested template, marked with its kind.
asio::awaitable<std::expected<Results, GetAttributesError>> read_sub_template(const BreltonSessionInternal& session,
                                                                            const HsmKey& key,
                                                                            core::SubTemplateKind kind,
                                                                            const DriverIo& io) {
    SubTemplateRead make{kind};
    // The key is copied because the caller still needs it for the next template. The maker is a
    // named local, so it lives in this coroutine's frame until the read is finished.
    HsmKey target = key;
    auto bytes = co_await run_key_command(session, std::move(target), make, io);
    if (!bytes) co_return std::unexpected(into_get_attributes_error(std::move(bytes.error())));
    // Failure has two levels: a list that cannot be parsed ends the run here, while a single bad
    // entry is judged in the loop below.
    auto entries = codec::parse_attribute_list(bytes->value.as_slice());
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
        // An unsupported entry names its attribute in the first field, so that kind must carry at
        // least one. With three entries of which the second is unsupported, the result is value,
        // failure, value; any other entry error gives up the whole template.
        const auto* asked = entry.error().kind() == core::AttributeValueErrorKind::UnsupportedAttribute
                                ? entry.error().fields().front().as_attribute()
                                : nullptr;
        if (asked == nullptr) {
            co_return std::unexpected(
                core::to_operation_error<GetAttributesError>(core::ProviderError::internal(std::move(entry.error()))));
        }
        auto failed = attribute_failure(asked->tag(), AttributeAccessError(AttributeAccessErrorKind::AttributeInvalid));
        // attribute_failure leaves the template empty, so the kind is set afterwards; without it
        // the entry would look like a top-level attribute.
        failed.sub_template = kind;
        out.push_back(std::move(failed));
    }
    co_return out;
}

// Takes the session, key and lists by value so that they live in this coroutine's frame. The run
// below holds the session's internals by reference, and the shared pointer here keeps them alive
// until it ends.
asio::awaitable<std::expected<Results, GetAttributesError>> execute_query(std::shared_ptr<SessionState> session,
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
        // Only a missing login keeps its meaning. Another authentication error, or one without a
        // payload, leaves the switch and is boxed as internal.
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
        // AttributeTypeInvalid lands here when a nested template is refused, since that path does
        // not go through settle. It then ends the run, unlike the same refusal of a single
        // attribute.
        default: break;
    }
    return core::to_operation_error<GetAttributesError>(core::ProviderError::internal(std::move(error)));
}

asio::awaitable<AttributeReadOutcome> get_single_attribute(const BreltonSessionInternal& session, HsmKey key,
                                                           AttributeTag tag, const DriverIo& io) {
    using namespace get_attributes_detail;
    AttributeRead make{tag};
    auto bytes = co_await run_key_command(session, std::move(key), make, io);
    if (!bytes) co_return settle(tag, std::move(bytes.error()));
    auto value = codec::decode_attribute_value(codec::empty_attribute(tag), bytes->value.as_slice());
    if (!value) {
        platform::log(LogLevel::err, kGetAttributeLogTarget, "Error creating new Attribute with returned data: {}",
                      value.error().display());
        // Bytes that do not decode spoil this attribute alone: the failure is an entry, not an
        // error of the run.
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
    // Just the tag of each requested attribute is used; a value it carries is ignored. A tag
    // listed twice is read twice and gives two entries, which keeps results in step with requests.
    for (const auto& attribute : attributes) {
        const AttributeTag tag = attribute.tag();
        // This test must stay ahead of both readers, so that a secret component is answered
        // without a command. For a secret tag followed by an ordinary one, the first entry is
        // AttributeSensitive and the ordinary tag is still read.
        if (core::is_secret_attribute(tag)) {
            out.push_back(attribute_failure(tag, AttributeAccessError(AttributeAccessErrorKind::AttributeSensitive)));
            continue;
        }
        if (is_derived_attribute(tag)) {
            auto derived = co_await read_derived_attribute(session, key, tag, io);
            // Already an error of the whole run, so it skips the conversion that single reads
            // need.
            if (!derived) co_return std::unexpected(std::move(derived.error()));
            out.push_back(std::move(*derived));
            continue;
        }
        auto read = co_await get_single_attribute(session, key, tag, io);
        if (!read) co_return std::unexpected(into_get_attributes_error(std::move(read.error())));
        out.push_back(std::move(*read));
    }
    for (const auto& sub_template : sub_templates) {
        // Each template is one command whatever its size, and one that comes back empty adds no
        // entry.
        auto entries = co_await read_sub_template(session, key, sub_template.kind, io);
        if (!entries) co_return std::unexpected(std::move(entries.error()));
        for (auto& entry : *entries) out.push_back(std::move(entry));
    }
    co_return out;
}

SubTemplateHandle& SubTemplateHandle::add_attribute(core::Attribute attribute) {
    // Goes through the index rather than a pointer to the template, because adding another
    // template can reallocate the vector. The builder itself must stay in place, since its address
    // is kept.
    builder_->sub_templates_[index_].attributes.push_back(std::move(attribute));
    return *this;
}

SubTemplateHandle& SubTemplateHandle::set_attribute_if_unset(core::Attribute attribute) {
    // Logged before the attribute is moved away below. No check for an earlier copy is made here
    // either.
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
    // Keeps the kinds unique, so no template is read twice. Asking for kinds A, B and A again
    // leaves two requests and returns an error for the third.
    for (const auto& existing : sub_templates_) {
        if (existing.kind == kind) return std::unexpected(core::AttributeTemplateError::invalid_sub_template(kind));
    }
    sub_templates_.push_back(SubTemplateRequest{kind, {}});
    return SubTemplateHandle(*this, sub_templates_.size() - 1);
}

asio::awaitable<std::expected<std::vector<GetAttributeResult>, GetAttributesError>> GetAttributesBuilder::execute(
    const DriverIo& io) && {
    // This is a plain function, not a coroutine, so the awaitable does not depend on the builder,
    // which may be a temporary gone before the run starts. The members are moved out here, so
    // earlier template handles must not be used afterwards. The io object is passed by reference
    // and must outlive the run.
    return get_attributes_detail::execute_query(std::move(session_), std::move(key_), std::move(attributes_),
                                                std::move(sub_templates_), io);
}

}  // namespace velmora::session
