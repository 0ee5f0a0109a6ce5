/*
 * Reads all attributes of a key, either from every HSM to compare the answers or from one HSM to
 * get plain values. Both ways first make sure the key is available, then send a request with a
 * default buffer size; if the HSM answers with the size it needs, they repeat the request once
 * with that size. The cluster read marks each attribute kind as consistent or not across the
 * answers. The single read refuses unknown values and adds the exported public key for ML-DSA
 * public keys.
 */
#include "session/keys/get_all_attributes.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "async/join.hpp"
#include "codec/object_commands.hpp"
#include "connection/request_loop.hpp"
#include "core/attribute_value_errors.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/metrics.hpp"
#include "session/keys/derived_attributes.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::Attribute;
using core::AttributeTag;
using platform::LogLevel;

// Named, not anonymous: a coroutine frame of the driver holds the records.
namespace get_all_detail {

using Kind = session::GetAttributesErrorKind;

// Codes that split one firmware error kind into separate outcomes: the first is tested under
// InvalidLength, the other two under KeyNotFound.
constexpr std::uint32_t kBufferTooSmallCode = 183;
constexpr std::uint32_t kKeyDoesNotExistCode = 208;
constexpr std::uint32_t kKeyAccessDeniedCode = 198;

GetAllAttributesError unexpected_error(std::string reason) {
    return GetAllAttributesError(Kind::UnexpectedError, core::payload(std::move(reason)));
}

GetAllAttributesError key_usage(core::KeyUsageErrorKind kind) {
    return core::to_operation_error<GetAllAttributesError>(core::KeyUsageError(kind));
}

}  // namespace get_all_detail

GetAllAttributesError get_all_attributes_error_from_firmware_error(const core::FirmwareError& error) {
    using namespace get_all_detail;
    using Fw = core::FirmwareErrorKind;
    // The kind alone decides most cases, but InvalidLength and KeyNotFound also need the code.
    // KeyNotFound with 208 becomes KeyHandleInvalid and with 198 InadequateKeyPermissions; with
    // any other code it breaks out and is carried over as the firmware error itself, as are the
    // kinds not listed.
    switch (error.kind()) {
        case Fw::FunctionFailed:
            return core::to_operation_error<GetAllAttributesError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case Fw::DeviceFailure:
            return core::to_operation_error<GetAllAttributesError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case Fw::InvalidLength:
            if (error.code() == kBufferTooSmallCode) return unexpected_error("Invalid response buffer length");
            break;
        case Fw::UserNotLoggedIn: return GetAllAttributesError(Kind::UserNotLoggedIn);
        case Fw::InvalidObject:
        case Fw::InvalidKey: return key_usage(core::KeyUsageErrorKind::KeyHandleInvalid);
        case Fw::KeyNotFound:
            if (error.code() == kKeyDoesNotExistCode) return key_usage(core::KeyUsageErrorKind::KeyHandleInvalid);
            if (error.code() == kKeyAccessDeniedCode) return key_usage(core::KeyUsageErrorKind::InadequateKeyPermissions);
            break;
        default: break;
    }
    return core::to_operation_error<GetAllAttributesError>(error);
}

namespace get_all_detail {

// A failed lookup ends the read without a line of its own.
GetAllAttributesError from_lookup(const GetHsmConnectionError& error) {
    // Kept apart from KeyHandleInvalid above: here no HSM was found for the key, there an HSM
    // rejected its handle.
    if (error.kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return key_usage(core::KeyUsageErrorKind::KeyNotFound);
    }
    return core::to_operation_error<GetAllAttributesError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// An empty size stands for the first attempt and takes the default buffer; a given size is the one
// an HSM asked for. Failures are already converted to GetAllAttributesError, so the command passes
// them on unchanged.
std::expected<marshaling::HsmRequest, GetAllAttributesError> all_attributes_request(std::uint32_t session_handle,
                                                                                   std::uint64_t handle,
                                                                                   std::optional<std::uint32_t> size) {
    if (!size) {
        platform::log(LogLevel::trace, kGetAllAttributesLogTarget,
                      "Generating a get all attributes request packet with default buffer size to send over e2e");
    }
    auto request = codec::create_get_all_attributes_request(session_handle, handle, true,
                                                            size.value_or(kDefaultAllAttributesBufferSize));
    if (!request) {
        return std::unexpected(
            core::to_operation_error<GetAllAttributesError>(core::ProviderError::internal(std::move(request.error()))));
    }
    return std::move(*request);
}

// One get-all-attributes command; a refusal has its line and counts against the connection
// where the error says so.
struct GetAllAttributesCommand {
    using Error = GetAllAttributesError;
    // Repeatable fits because the command only reads, so sending it twice changes nothing on the
    // HSM. The refusal line asks for the text that refused() writes.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .channel = CommandChannel::Cryptographic,
        .log_target = kGetAllAttributesLogTarget,
        .received = "Processing get all attributes response",
        .refusal_line = true,
    };

    std::uint64_t key_handle = 0;
    // Empty on the first attempt, the size reported by the HSM on the second.
    std::optional<std::uint32_t> buffer_size;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return all_attributes_request(session_handle, key_handle, buffer_size);
    }
    // A buffer that is too small comes back as a successful outcome holding the needed size, not
    // as a refusal, so it goes through neither error() nor refused().
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        return codec::process_get_all_attributes_response(std::move(response));
    }
    static Error error(CommandFailure<GetAllAttributesError, core::FirmwareError> failure) {
        // The request's own error needs no conversion, because all_attributes_request has made it
        // already; the other sources are translated here.
        return failure.read(
            [](GetAllAttributesError error) -> Error { return error; },
            [](core::FirmwareError error) -> Error { return get_all_attributes_error_from_firmware_error(error); },
            [](GetHsmConnectionError error) -> Error { return from_lookup(error); },
            standard_connection_error);
    }
    // Writes the same text as handle_get_all_attributes_error, which covers the one refusal that
    // is found outside the driver.
    void refused(const connection::HsmConnection& connection, const Error& error) const {
        platform::log(LogLevel::err, kGetAllAttributesLogTarget, "Received error on connection {}:{}", connection.display(),
                      error.display());
    }
};

// The same on one connection under the session handle its caller took for both requests.
struct HeldAllAttributesCommand : GetAllAttributesCommand {
    // Repeats the whole trait list because this kTraits hides the base one; a trait changed in
    // GetAllAttributesCommand must be changed here too. The difference is the sending line.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .channel = CommandChannel::Cryptographic,
        .log_target = kGetAllAttributesLogTarget,
        .sending = "Sending get all attributes request over e2e",
        .received = "Processing get all attributes response",
        .refusal_line = true,
    };

};

// One command through the driver on the HSM chosen for the key; a refusal is handled
// against the connection that answered.
asio::awaitable<std::expected<codec::GetAllAttributesOutcome, GetAllAttributesError>> one_hsm_attempt(
    const BreltonSessionInternal& session, const HsmKey& key, std::uint64_t handle, std::optional<std::uint32_t> size,
    const DriverIo& io) {
    // Names the key, not a connection, so the driver chooses an HSM for each attempt. Nothing ties
    // a second attempt to the HSM that answered the first.
    RequestTarget target = OneKey{key};
    GetAllAttributesCommand command{handle, size};
    auto outcome = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::move(outcome->value);
}

// The exported public key of an ML-DSA public key, which the HSM does not list.
// The failure is the export's text.
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> mldsa_public_key(
    const BreltonSessionInternal& session, const HsmKey& key, std::uint64_t handle, const DriverIo& io) {
    // Uses the plain export command, so a refusal is not charged to the connection, unlike the
    // export behind the EcPoint attribute.
    RequestTarget target = OneKey{key};
    ExportPublicKeyCommand command{handle};
    auto exported = co_await run_session_request(session, std::move(target), std::move(command), io);
    if (!exported) {
        // Prefers the text of the codec's refusal to that of the error wrapped around it, since
        // the caller puts this text into its own message.
        if (const auto* refused = export_refusal(exported.error())) co_return std::unexpected(refused->display());
        co_return std::unexpected(exported.error().display());
    }
    co_return std::move(exported->value);
}

// Both facts must be found, in any order. An ML-DSA private key or an RSA public key gives false,
// and so does a list that lacks the class or the key type.
bool is_mldsa_public_key(const std::vector<Attribute>& attributes) {
    bool public_key = false;
    bool mldsa = false;
    for (const auto& a : attributes) {
        if (const auto* c = a.get<AttributeTag::ObjectClass>()) public_key = public_key || *c == core::ObjectClass::PublicKey;
        if (const auto* t = a.get<AttributeTag::KeyType>()) mldsa = mldsa || *t == core::KeyType::MlDsa;
    }
    return public_key && mldsa;
}

// The caller's send as the driver's contact takes it.
asio::awaitable<SendOutcome> send_through(const AllAttributesSend& send, connection::HsmConnection& connection,
                                          marshaling::HsmRequest request) {
    // The send function is held by reference for the whole await, so its owner has to outlive the
    // request.
    auto result = co_await send(connection, std::move(request));
    co_return SendOutcome{std::move(result), true};
}

}  // namespace get_all_detail

const AllAttributesSend& default_all_attributes_send() {
    // A local static gives a reference that stays valid until the program ends, which the
    // coroutines need because they keep the send function by reference.
    static const AllAttributesSend send = connection::send_request;
    return send;
}

asio::awaitable<GetAllAttributesError> handle_get_all_attributes_error(core::FirmwareError error,
                                                                       connection::HsmConnection& connection) {
    // Converts first, because both the log line and the metrics work on the converted error. The
    // connection is the one that gave the answer, so the failure is counted against the right HSM.
    auto converted = get_all_attributes_error_from_firmware_error(error);
    platform::log(LogLevel::err, kGetAllAttributesLogTarget, "Received error on connection {}:{}", connection.display(),
                  converted.display());
    co_await update_metrics(converted, connection);
    co_return converted;
}

asio::awaitable<std::expected<codec::AllAttributes, GetAllAttributesError>> get_all_attributes_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t handle, const AllAttributesSend& send) {
    // Taken once and used for both requests, so the repeat runs in the same session as the request
    // that reported the size.
    auto session_handle = connection->get_session_handle();
    if (!session_handle) {
        co_return std::unexpected(core::to_operation_error<GetAllAttributesError>(std::move(session_handle.error())));
    }
    // Wraps the caller's send as the driver's input and output, with the real sleep between tries.
    // The lambda captures send by reference, and io lives in this coroutine's frame, so both last
    // through the two commands.
    const DriverIo io = DriverIo::scripted({[&send](connection::HsmConnection& c, marshaling::HsmRequest r) {
                                                return get_all_detail::send_through(send, c, std::move(r));
                                            },
                                            {}, connection::sleep_for});
    get_all_detail::HeldAllAttributesCommand first_command{{handle, std::nullopt}};
    auto first = co_await run_command_on(*connection, std::move(first_command), {.held_session_handle = *session_handle}, io);
    if (!first) co_return std::unexpected(std::move(first.error()));
    // The outcome holds either the attributes or the needed buffer size. When the default size was
    // enough, the read ends here after one request.
    if (auto* attributes = std::get_if<codec::AllAttributes>(&*first)) co_return std::move(*attributes);

    platform::log(LogLevel::trace, kGetAllAttributesLogTarget, "Attribute buffer size was insufficent for all attributes");
    const std::uint32_t needed = std::get<std::uint32_t>(*first);
    // The size is the HSM's own number: an answer of 9000 makes the second request ask for 9000
    // bytes.
    get_all_detail::HeldAllAttributesCommand second_command{{handle, needed}};
    auto second = co_await run_command_on(*connection, std::move(second_command), {.held_session_handle = *session_handle}, io);
    if (!second) co_return std::unexpected(std::move(second.error()));
    // A second size answer falls through to the error below. The driver saw it as a success, so
    // the log line and the metrics have to be done by hand.
    if (auto* attributes = std::get_if<codec::AllAttributes>(&*second)) co_return std::move(*attributes);
    // Never a third request.
    co_return std::unexpected(co_await handle_get_all_attributes_error(
        core::FirmwareError::with_code(core::FirmwareErrorKind::InvalidLength, get_all_detail::kBufferTooSmallCode),
        *connection));
}

// Keeps the first value seen of each kind and counts the answers that agree with it. If two HSMs
// both give class C but labels X and Y, the class counts 2 of 2 and is consistent, while the label
// counts 1 of 2 and comes out inconsistent with value X. Kinds keep the order in which they first
// appeared.
std::vector<AttributeConsistency> merge_attribute_answers(std::span<const codec::AllAttributes> answers) {
    struct Seen {
        codec::AllAttributesEntry entry;
        std::size_t count;  // answers that gave the kind with this value only
    };
    // What one answer says of a kind: nothing, only the kept value, or something else too.
    enum class Says : std::uint8_t { Nothing, Agrees, Differs };
    // The two vectors run in parallel: says[i] is the current answer's verdict on seen[i]. Every
    // push to one needs a push to the other, or votes go to the wrong kind.
    std::vector<Seen> seen;
    std::vector<Says> says;
    for (const auto& answer : answers) {
        // Resets the verdicts for each answer. A kind this answer leaves out stays at Nothing and
        // gets no vote, so it ends up inconsistent.
        says.assign(seen.size(), Says::Nothing);
        for (const auto& entry : answer.attributes) {
            auto it = std::find_if(seen.begin(), seen.end(), [&entry](const Seen& s) { return s.entry.tag == entry.tag; });
            if (it == seen.end()) {
                // The count starts at 0 because the vote is cast in the loop below; starting at 1
                // would count the first answer twice.
                seen.push_back(Seen{entry, 0});
                says.push_back(Says::Agrees);
                continue;
            }
            Says& verdict = says[static_cast<std::size_t>(it - seen.begin())];
            // Differs is final within one answer. If it lists a kind as X, Y, X, the verdict goes
            // Agrees, Differs, Differs, and the last X does not win the vote back.
            verdict = (verdict != Says::Differs && it->entry == entry) ? Says::Agrees : Says::Differs;
        }
        // One vote per answer: a kind listed twice is still one HSM's word.
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (says[i] == Says::Agrees) ++seen[i].count;
        }
    }
    std::vector<AttributeConsistency> out;
    out.reserve(seen.size());
    for (auto& s : seen) {
        // Consistent means that every answer gave the kind with the kept value and no other. With
        // no answers there are no kinds either, and the result is empty.
        const auto mark = s.count == answers.size() ? Consistency::Consistent : Consistency::Inconsistent;
        out.push_back(AttributeConsistency{mark, std::move(s.entry)});
    }
    return out;
}

asio::awaitable<std::expected<std::vector<AttributeConsistency>, GetAllAttributesError>> get_all_attributes_for_key(
    const BreltonSessionInternal& session, HsmKey key, const AllAttributesSend& send) {
    // The connections are fetched before the availability check, so a failed lookup is reported
    // first. The same list is then used for the reads.
    auto connections = co_await fetch_hsm_connections(session);
    if (!connections) co_return std::unexpected(get_all_detail::from_lookup(connections.error()));
    // Yields the key's handle when the key may be used; the reads below all use this handle.
    auto handle = co_await require_key_available<GetAllAttributesError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    platform::log(LogLevel::trace, kGetAllAttributesLogTarget, "Getting all attributes for key handle {}", *handle);

    std::vector<asio::awaitable<std::expected<codec::AllAttributes, GetAllAttributesError>>> reads;
    reads.reserve(connections->size());
    // The reads share the caller's send by reference, which holds because join_all finishes them
    // before this coroutine returns.
    for (const auto& connection : *connections) reads.push_back(get_all_attributes_on_connection(connection, *handle, send));
    auto results = co_await async::join_all(std::move(reads));

    std::vector<codec::AllAttributes> answers;
    std::optional<GetAllAttributesError> first_failure;
    // Failed reads are left out and only the first error is kept. The merge compares just the
    // answers received: with three HSMs and one failure, two equal values are enough for
    // consistent.
    for (auto& result : results) {
        if (result) {
            answers.push_back(std::move(*result));
        } else if (!first_failure) {
            first_failure.emplace(std::move(result.error()));
        }
    }
    // An error is returned only when no HSM answered; one good answer is enough for a result, and
    // the failures are then dropped.
    if (answers.empty() && first_failure) co_return std::unexpected(std::move(*first_failure));
    co_return merge_attribute_answers(answers);
}

asio::awaitable<std::expected<std::vector<Attribute>, GetAllAttributesError>> get_all_attributes_from_one_hsm(
    const BreltonSessionInternal& session, HsmKey key, const DriverIo& io) {
    using namespace get_all_detail;
    auto handle = co_await require_key_available<GetAllAttributesError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    platform::log(LogLevel::trace, kGetAllAttributesLogTarget, "Getting all attributes for key handle {}", *handle);

    // The empty size asks for the default buffer; the outcome is reused for the second attempt so
    // that the code below handles both in the same way.
    auto outcome = co_await one_hsm_attempt(session, key, *handle, std::nullopt, io);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (const auto* needed = std::get_if<std::uint32_t>(&*outcome)) {
        platform::log(LogLevel::trace, kGetAllAttributesLogTarget, "Attribute buffer size was insufficent for all attributes");
        // The size is copied into the call before outcome is assigned. After this line the needed
        // pointer must not be used, because the value it pointed to has been replaced.
        outcome = co_await one_hsm_attempt(session, key, *handle, *needed, io);
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        // Two attempts are the limit. The HSM is chosen by the driver and not known here, so the
        // error is only returned, without the log line and metrics of the per-connection read.
        if (std::holds_alternative<std::uint32_t>(*outcome)) co_return std::unexpected(unexpected_error("Invalid response buffer length"));
    }

    // The outcome can only hold the attributes now, since a size either led to the second attempt
    // or ended the read.
    auto& answer = std::get<codec::AllAttributes>(*outcome);
    std::vector<Attribute> attributes;
    // One extra place for the public key that may be appended for ML-DSA.
    attributes.reserve(answer.attributes.size() + 1);
    for (auto& entry : answer.attributes) {
        // An entry without a value is one whose bytes could not be understood. It fails the whole
        // read, because the plain list has no way to show a gap; the cluster read keeps such
        // entries.
        if (!entry.value) {
            core::AttributeValueError unknown(core::AttributeValueErrorKind::InvalidString,
                                              core::payload(fmt::format("an {} the provider does not know", core::name_of(entry.tag))));
            co_return std::unexpected(
                core::to_operation_error<GetAllAttributesError>(core::ProviderError::internal(std::move(unknown))));
        }
        attributes.push_back(std::move(*entry.value));
    }

    // Can be decided only after the loop, when the class and the key type are both in the list,
    // whatever order the HSM gave them in.
    if (is_mldsa_public_key(attributes)) {
        auto public_key = co_await mldsa_public_key(session, key, *handle, io);
        // A failed export fails the whole read, although all other attributes are there, so a
        // caller does not get an ML-DSA public key without its value.
        if (!public_key) co_return std::unexpected(unexpected_error(fmt::format(
                             "Failed to extract ML-DSA public key bytes: {}", public_key.error())));
        platform::log(LogLevel::trace, kGetAllAttributesLogTarget, "Successfully extracted {} bytes for ML-DSA public key",
                      public_key->size());
        // Added last, as the Value attribute, so the caller finds the key bytes in the same list
        // as the attributes the HSM reported.
        attributes.push_back(Attribute::of<AttributeTag::Value>(core::SecretBytes(*public_key)));
    }
    co_return attributes;
}

}  // namespace velmora::session
