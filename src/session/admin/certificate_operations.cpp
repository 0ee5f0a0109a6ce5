/*
 * Runs certificate store operations on an HSM as coroutines. An operation that talks to the HSM
 * first passes certificate_gates, then builds a JSON request, sends it through StoreCommand and
 * decodes the answer against the request's id. The gates come before the handle check, so a gate's
 * error wins over a null handle. A RefusedOn in the operation's own frame tells a refusal by an
 * HSM from a failure without an answer, which decides what is logged. A search stays on the HSM
 * that served its first page.
 */
#include "session/admin/certificate_operations.hpp"

#include <optional>
#include <string>
#include <utility>

#include "cluster/client_data.hpp"
#include "codec/json_extension.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/session_state.hpp"
#include "session/lifecycle/authentication.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using codec::cert_store::AttributeValueEntry;
using platform::LogLevel;

namespace certificate_ops_detail {

using Error = CertificateStoreError;
using Text = marshaling::Bytes;

// The three names are separate because an operation may be worded differently in each place. The
// views refer to string literals, so they remain valid while the coroutine holding them is
// suspended; a name built at run time would have to live as long.
struct CertificateGateNames {
    std::string_view storage;  // the certificate_storage option's name for the operation
    std::string_view feature;  // the feature gate's
    std::string_view answer;   // the extension answer's
};

// find_certificates uses this as the starting value of a page's result, before either way of
// sending has filled it.
Error cert_function_failed() {
    return core::to_operation_error<Error>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
}

// Read-write session (writes), the certificate_storage option, the feature, and for
// writes a logged-in user.
asio::awaitable<std::expected<void, Error>> certificate_gates(SessionState& session, const CertificateGateNames& names,
                                                              bool writes) {
    // Decided from the session alone, before a provider is looked up, so a write on a read-only
    // session reports SessionReadOnly even when no provider connection exists.
    if (writes && session.is_read_only()) {
        co_return std::unexpected(core::to_operation_error<Error>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    auto provider = get_provider_connection(session.internal());
    if (!provider) co_return std::unexpected(core::to_operation_error<Error>(core::ProviderError::internal(provider.error())));
    if (!(*provider)->flags().certificate_storage) {
        co_return std::unexpected(
            core::to_operation_error<Error>(core::ProviderError::operation_not_implemented(std::string(names.storage))));
    }
    // Gives up this coroutine's hold on the provider connection once the flag is read, so it is
    // not kept across the co_await below. Nothing after this line may use provider.
    provider->reset();
    auto allowed = check_server_feature<Error>(session.internal(), cluster::Feature::CertificateOperations,
                                               std::string(names.feature));
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    // For reads the left side is false and the login lookup is never awaited, so they pass without
    // a user. A user type of 0 stands for nobody logged in.
    if (writes && co_await get_logged_in_user_type(session.internal()) == 0) {
        co_return std::unexpected(
            core::to_operation_error<Error>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn)));
    }
    co_return std::expected<void, Error>{};
}

// The handle as its text for a log line; a missing handle has none.
std::string text_of(const core::ObjectHandle* handle) { return handle != nullptr ? handle->text() : std::string("none"); }

Error invalid_handle() {
    return Error(Error::Kind::Object,
                 {core::Field::value(codec::cert_store::CertificateObjectError(
                     codec::cert_store::CertificateObjectErrorKind::HandleInvalid))});
}

// When no HSM matches, the cause travels along inside an internal provider error. The other kinds
// all become Disconnected, and their detail is not passed on.
Error choice_error(const GetHsmConnectionError& error) {
    if (error.kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return core::to_operation_error<Error>(core::ProviderError::internal(error));
    }
    return core::to_operation_error<Error>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// Where a store request ended when it failed: the HSM that refused it (its carrier's
// firmware error), or nothing when no answer came (the driver's failure).
using RefusedOn = std::optional<std::string>;

// One JSON extension request, sent plainly on the management connection: the answer's
// payload, or the carrier's firmware error in the operation's terms.
template <RequestSafety Safety>
struct StoreCommand {
    using Error = certificate_ops_detail::Error;
    // The traits are constexpr, so the safety has to be a template argument: a repeatable and a
    // non-repeatable request are two different command types, and the choice is fixed at compile
    // time for each call site.
    static constexpr CommandTraits kTraits{
        .safety = Safety,
        .channel = CommandChannel::PlainManagement,
        .refusal_charge = RefusalCharge::None,
        .refusal_line = true,
    };

    Text json;
    // A view, not a copy: the name has to outlive the command, which holds for the literals passed
    // in this code.
    std::string_view answer_name;
    // Not owned. It points at the optional in the operation's coroutine frame, which stays alive
    // because the operation awaits the send. Null means that nobody wants the refusal recorded.
    RefusedOn* refused_on = nullptr;

    // Const, and it leaves json in place, so the same command can produce its request more than
    // once.
    [[nodiscard]] auto request() const { return codec::create_tarsel_ext_request(json); }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        return codec::process_tarsel_ext_response(std::move(response), answer_name);
    }
    // Takes one handler for each way a request can fail: marshaling, a firmware error in the
    // carrier, the choice of an HSM, and the connection. Each turns its cause into the operation's
    // Error, so callers see a single error type.
    static Error error(CommandFailure<marshaling::MarshalingError, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error {
                // Throttling gets its own device error, which lets a caller tell a busy HSM from a
                // real failure. Any other firmware error is wrapped as an internal provider error
                // with the cause inside.
                if (error.kind() == core::FirmwareErrorKind::Throttled) {
                    return core::to_operation_error<Error>(core::DeviceError(core::DeviceErrorKind::Throttled));
                }
                return core::to_operation_error<Error>(core::ProviderError::internal(std::move(error)));
            },
            [](GetHsmConnectionError error) -> Error { return certificate_ops_detail::choice_error(error); },
            standard_connection_error);
    }
    // Stores the connection's display text and not the connection, so the log line written later
    // does not depend on the connection's lifetime. Operations mostly test just whether a value is
    // present; create_certificate also prints it.
    void refused(const connection::HsmConnection& connection, const Error&) const {
        if (refused_on != nullptr) *refused_on = connection.display();
    }
};

// One request on the HSM the load balancer picks; the payload and the HSM that answered.
template <RequestSafety Safety>
asio::awaitable<std::expected<CommandReply<Text>, Error>> send_store_request(SessionState& session, Text json,
                                                                             std::string_view answer_name,
                                                                             RefusedOn& refused_on) {
    // Named, not temporaries: GCC 12 destroys temporaries of a co_await's arguments twice.
    RequestTarget target = AnyConnection{};
    // The JSON moves into the command, but refused_on goes in by address: the command itself is
    // moved on into the driver, and a refusal must still reach the caller's optional.
    StoreCommand<Safety> command{std::move(json), answer_name, &refused_on};
    co_return co_await run_session_request(session.internal(), std::move(target), std::move(command));
}

// A later page of a search, on the HSM that answered the first.
asio::awaitable<std::expected<Text, Error>> send_on(connection::HsmConnection& connection, Text json,
                                                   RefusedOn& refused_on) {
    // The connection is held by reference across the await, so the caller has to keep it alive;
    // find_certificates does so with its shared pointer. Fetching a page changes nothing in the
    // store, hence Repeatable.
    StoreCommand<RequestSafety::Repeatable> command{std::move(json), "Find Certificates", &refused_on};
    co_return co_await run_command_on(connection, std::move(command));
}

}  // namespace certificate_ops_detail

using namespace certificate_ops_detail;

// Returns the new certificate's handle. The gates run with writes set to true, so this needs a
// read-write session and a logged-in user.
CertificateResult<CertificateHandle> create_certificate(SessionState& session,
                                                        std::vector<core::Attribute> object_template) {
    const CertificateGateNames names{"Create Certificate", "create certificate", "create certificate"};
    if (auto gates = co_await certificate_gates(session, names, true); !gates) co_return std::unexpected(std::move(gates.error()));
    auto json = codec::cert_store::create_certificate_request(std::move(object_template));
    if (!json) co_return std::unexpected(std::move(json.error()));
    RefusedOn refused_on;
    // NotRepeatable: if the answer is lost, the certificate may already exist, and sending the
    // request again could create a second one.
    auto answer = co_await send_store_request<RequestSafety::NotRepeatable>(session, std::move(json->text), names.answer,
                                                                            refused_on);
    if (!answer) {
        // A filled refused_on means that an HSM answered and declined, so its name goes into the
        // line; an empty one means that no HSM's refusal was recorded.
        if (refused_on) {
            platform::log(LogLevel::err, kCertificateOpsLogTarget, "Create certificate object operation failed on {}",
                          *refused_on);
        } else {
            platform::log(LogLevel::err, kCertificateOpsLogTarget,
                          "Create certificate object operation failed due to connection error");
        }
        co_return std::unexpected(std::move(answer.error()));
    }
    // An answer that arrived may still carry an error from the store. The decoder's result is
    // returned as it is, checked with the id the request was built with.
    co_return codec::cert_store::process_create_certificate_response(answer->value, json->request_id);
}

// Collects the handles of all pages into one list. For a search of two pages, page 0 goes out
// without a token to an HSM the balancer picks, its answer brings a token, and page 1 sends that
// token to the same HSM; an answer without a token ends the loop.
CertificateResult<std::vector<CertificateHandle>> find_certificates(SessionState& session,
                                                                    std::vector<core::Attribute> object_template) {
    const CertificateGateNames names{"Find Certificates", "find certificate", "Find Certificates"};
    if (auto gates = co_await certificate_gates(session, names, false); !gates) co_return std::unexpected(std::move(gates.error()));
    std::vector<CertificateHandle> handles;
    std::optional<std::string> token;
    // Empty until the first page succeeds, then it owns the connection for the rest of the search.
    // Without this ownership, the reference given to send_on could dangle between pages.
    std::shared_ptr<connection::HsmConnection> serving;
    // The limit bounds the loop even if every answer brings another token. When it is reached, the
    // handles gathered so far are returned.
    for (std::uint32_t page = 0; page < kCertificateSearchPageLimit; ++page) {
        // The template is not moved in, because each page sends it again together with the latest
        // token.
        auto json = codec::cert_store::create_find_certificates_request(object_template, token, std::nullopt);
        if (!json) co_return std::unexpected(std::move(json.error()));
        if (!*json) co_return handles;  // the template holds what no store object can
        // expected needs a state before the branches run. Starting as an error means that a branch
        // which failed to assign it would end the search instead of decoding an empty answer.
        std::expected<Text, Error> payload = std::unexpected(cert_function_failed());
        const std::string request_id = (*json)->request_id;
        // Declared inside the loop, so each page starts with no refusal recorded and an old value
        // cannot silence a later page's log line.
        RefusedOn refused_on;
        if (serving) {
            payload = co_await send_on(*serving, std::move((*json)->text), refused_on);
        } else {
            auto first = co_await send_store_request<RequestSafety::Repeatable>(session, std::move((*json)->text),
                                                                                names.answer, refused_on);
            if (first) {
                serving = std::move(first->connection);
                payload = std::move(first->value);
            } else {
                payload = std::unexpected(std::move(first.error()));
            }
        }
        if (!payload) {
            // An HSM's refusal is the answer's to report, not a failed retrieval.
            if (!refused_on) platform::log(LogLevel::err, kCertificateOpsLogTarget, "Failed to retrieve certificates");
            // A failure on a later page also discards the handles already gathered: the caller
            // gets the list or an error, never both.
            co_return std::unexpected(std::move(payload.error()));
        }
        auto found = codec::cert_store::process_find_certificates_response(*payload, request_id);
        if (!found) co_return std::unexpected(std::move(found.error()));
        for (auto& h : found->handles) handles.push_back(h);
        if (!found->next_token) break;
        token = std::move(found->next_token);
    }
    co_return handles;
}

// Sends nothing and checks no gates or arguments, so the caller receives the same not-implemented
// error whatever the session's state.
CertificateResult<std::vector<CertificateHandle>> find_certificates_with_max_items(SessionState&,
                                                                                   std::vector<core::Attribute>,
                                                                                   std::optional<std::size_t>) {
    co_return std::unexpected(
        core::to_operation_error<Error>(core::ProviderError::operation_not_implemented("Find Certificates")));
}

// Takes ownership of the handle, so it is gone after the call whether or not the certificate was
// destroyed. Until then it lives in the coroutine frame, which is why the log lines after the
// await can still read its text.
CertificateResult<void> destroy_certificate(SessionState& session, std::unique_ptr<core::ObjectHandle> handle) {
    const CertificateGateNames names{"Destroy Certificate", "destroy certificate", "destroy certificate"};
    if (auto gates = co_await certificate_gates(session, names, true); !gates) co_return std::unexpected(std::move(gates.error()));
    platform::log(LogLevel::trace, kCertificateOpsLogTarget, "Generating a destroy certificate request packet");
    // Must come before the dereference in the next statement. It also sits after the gates, so a
    // null handle in a read-only session reports the session's error.
    if (!handle) co_return std::unexpected(invalid_handle());
    auto json = codec::cert_store::create_destroy_certificate_request(*handle);
    if (!json) co_return std::unexpected(std::move(json.error()));
    platform::log(LogLevel::trace, kCertificateOpsLogTarget, "Sending destroy certificate request");
    RefusedOn refused_on;
    // NotRepeatable: when an answer is lost the certificate may already be gone, and a second
    // request would then fail on a handle that no longer exists.
    auto answer = co_await send_store_request<RequestSafety::NotRepeatable>(session, std::move(json->text), names.answer,
                                                                            refused_on);
    if (!answer) {
        if (!refused_on) {
            platform::log(LogLevel::err, kCertificateOpsLogTarget, "Failed to delete certificate with handle: {}",
                          handle->text());
        }
        co_return std::unexpected(std::move(answer.error()));
    }
    platform::log(LogLevel::trace, kCertificateOpsLogTarget, "Processing delete certificate response");
    auto done = codec::cert_store::process_destroy_certificate_response(answer->value, json->request_id);
    // A reply is not yet a success. The decoder has to accept it before the info line below may
    // claim that the certificate was deleted.
    if (!done) co_return std::unexpected(std::move(done.error()));
    platform::log(LogLevel::info, kCertificateOpsLogTarget, "Successfully deleted certificate handle: {}", handle->text());
    co_return std::expected<void, Error>{};
}

// Splits the requested kinds in two: those put into the request, and those the codec sets aside,
// which come back as unsupported entries instead of failing the whole call.
CertificateResult<std::vector<CertificateAttributeResult>> get_certificate_attribute_values(
    SessionState& session, std::shared_ptr<const core::ObjectHandle> handle, std::vector<core::AttributeKind> kinds) {
    const CertificateGateNames names{"Get Certificate Attribute Values", "get certificate attribute values",
                                     "get certificate attribute values"};
    if (auto gates = co_await certificate_gates(session, names, false); !gates) co_return std::unexpected(std::move(gates.error()));
    platform::log(LogLevel::trace, kCertificateOpsLogTarget, "Generating a get attribute values request packet");
    // Read before kinds is moved into the request builder, because the vector's size cannot be
    // relied on after the move.
    const std::size_t requested = kinds.size();
    if (!handle) co_return std::unexpected(invalid_handle());
    auto request = codec::cert_store::create_get_attribute_values_request(*handle, std::move(kinds));
    if (!request) co_return std::unexpected(std::move(request.error()));
    std::vector<CertificateAttributeResult> out;
    // Equal counts mean that no kind is left to ask the HSM for, so nothing is sent. An empty list
    // ends here too, as 0 == 0, and gives an empty result. With five kinds of which two are set
    // aside, 2 != 5 and the request goes out.
    if (request->set_aside.size() == requested) {
        platform::log(LogLevel::trace, kCertificateOpsLogTarget, "No certificate attributes have been requested.");
    } else {
        platform::log(LogLevel::trace, kCertificateOpsLogTarget, "Sending get certificate attribute values request");
        RefusedOn refused_on;
        auto answer = co_await send_store_request<RequestSafety::Repeatable>(session, std::move(request->text),
                                                                             names.answer, refused_on);
        if (!answer) {
            if (!refused_on) {
                platform::log(LogLevel::err, kCertificateOpsLogTarget,
                              "Failed to retrieve attribute values of certificate with handle: {}", text_of(handle.get()));
            }
            co_return std::unexpected(std::move(answer.error()));
        }
        platform::log(LogLevel::trace, kCertificateOpsLogTarget, "Processing get certificate attribute values response");
        auto entries = codec::cert_store::process_get_attribute_values_response(answer->value, request->request_id);
        if (!entries) co_return std::unexpected(std::move(entries.error()));
        for (auto& e : *entries) out.emplace_back(std::move(e));
    }
    // Just the text was moved out of request, so set_aside is still intact. These entries come
    // after the answered ones: if A, B and C are requested and B is set aside, B is last, so
    // callers must not match results to kinds by position.
    for (const core::AttributeKind kind : request->set_aside) out.emplace_back(CertificateAttributeUnsupported{kind});
    co_return out;
}

// Unlike the call above, it takes no list of kinds, so nothing is set aside and a request always
// goes out once the handle is encoded. The shared handle is held by the coroutine frame and stays
// valid for the log line after the await.
CertificateResult<std::vector<AttributeValueEntry>> get_all_certificate_attribute_values(
    SessionState& session, std::shared_ptr<const core::ObjectHandle> handle) {
    const CertificateGateNames names{"Get Certificate Attribute Values", "get all certificate attribute values",
                                     "GetAllAttributeValues"};
    if (auto gates = co_await certificate_gates(session, names, false); !gates) co_return std::unexpected(std::move(gates.error()));
    if (!handle) co_return std::unexpected(invalid_handle());
    auto json = codec::cert_store::create_get_all_attribute_values_request(*handle);
    if (!json) co_return std::unexpected(std::move(json.error()));
    platform::log(LogLevel::trace, kCertificateOpsLogTarget, "Sending get all certificate attribute values request");
    RefusedOn refused_on;
    auto answer =
        co_await send_store_request<RequestSafety::Repeatable>(session, std::move(json->text), names.answer, refused_on);
    if (!answer) {
        // Without a recorded refusal, this line is what ties the failure to the certificate's
        // handle; the returned error does not name it here.
        if (!refused_on) {
            platform::log(LogLevel::info, kCertificateOpsLogTarget, "Failed to retrieve attribute values of certificate: {}",
                          text_of(handle.get()));
        }
        co_return std::unexpected(std::move(answer.error()));
    }
    platform::log(LogLevel::trace, kCertificateOpsLogTarget, "Processing get all certificate attribute values response");
    co_return codec::cert_store::process_get_all_attribute_values_response(answer->value, json->request_id);
}

// Needs the same gates as creating and destroying: a read-write session, the storage option, the
// feature and a logged-in user.
CertificateResult<void> set_certificate_attributes(SessionState& session,
                                                   std::shared_ptr<const core::ObjectHandle> handle,
                                                   std::vector<core::Attribute> attributes) {
    const CertificateGateNames names{"Set Attribute", "set certificate attribute", "set certificate attributes"};
    if (auto gates = co_await certificate_gates(session, names, true); !gates) co_return std::unexpected(std::move(gates.error()));
    if (!handle) co_return std::unexpected(invalid_handle());
    // The attributes are moved into the request and are not available afterwards; an error from
    // building it returns before anything is sent.
    auto json = codec::cert_store::create_set_attributes_request(*handle, std::move(attributes));
    if (!json) co_return std::unexpected(std::move(json.error()));
    platform::log(LogLevel::trace, kCertificateOpsLogTarget, "Sending set certificate attributes request");
    RefusedOn refused_on;
    // NotRepeatable, as for the other writes: after a lost answer it is unknown whether the
    // attributes were already applied.
    auto answer = co_await send_store_request<RequestSafety::NotRepeatable>(session, std::move(json->text), names.answer,
                                                                            refused_on);
    if (!answer) {
        if (!refused_on) {
            platform::log(LogLevel::err, kCertificateOpsLogTarget, "Failed to set attributes for certificate with handle: {}",
                          text_of(handle.get()));
        }
        co_return std::unexpected(std::move(answer.error()));
    }
    platform::log(LogLevel::trace, kCertificateOpsLogTarget, "Processing set certificate attributes response");
    // The store's own verdict is read here, so the call can still fail although the send
    // succeeded.
    co_return codec::cert_store::process_set_attributes_response(answer->value, json->request_id);
}

}  // namespace velmora::session
