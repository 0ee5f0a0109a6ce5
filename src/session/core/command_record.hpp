#pragma once
// What a command record gives the command driver, and the checks that refuse a record
// lacking a part by the name of that part. A record C gives:
//   using Error = ...;                                   the operation's error
//   static constexpr CommandTraits kTraits{.safety = ...};
//                                                        its fixed facts (CommandTraits, below) by
//                                                        designated initialisers: a misspelt fact
//                                                        does not compile
//   request(std::uint32_t session_handle) const          codec request, std::expected<HsmRequest, X>
//   answer(marshaling::HsmResponse) const                codec parser, std::expected<Output, Y>
//     or answer(marshaling::SecretHsmResponse) const     an answer that holds plaintext or key
//                                                        material, decrypted straight into secret
//                                                        memory and kept there through every attempt
//                                                        (run_command: the DriverIo's send_secret;
//                                                        run_command_on: either channel)
//   static Error error(CommandFailure<X, Y>)             every failure the driver meets, read by
//                                                        CommandFailure::read with one reader per
//                                                        kind (internal_request_error,
//                                                        standard_choice_error, logged_choice_error
//                                                        and standard_connection_error for the usual)
// The steps a record may add are named in its traits and then required (check_steps):
//   .prepares: prepare(HsmConnection&) const             a step on the connection an attempt goes
//                                                        to, before its session handle and its
//                                                        request: awaitable<std::expected<P, Error>>;
//                                                        the record's request then takes
//                                                        (session_handle, P)
//   .refusal_line: void refused(const HsmConnection&, const Error&) const
//                                                        the record's line when its parser refuses
//                                                        the answer, before the refusal is charged
//   .refusal_charge = RefusalCharge::Own:
//     static awaitable<std::expected<void, Error>> charge_refusal(const Y&, HsmConnection&)
//                                                        the record's own charging of a refusal, in
//                                                        place of update_metrics and before the
//                                                        error function; an error it gives ends the
//                                                        command in place of the refusal's
// What only one connection's command takes (a session handle its caller holds, a line on a
// failed send, a failed send settled as the outcome) is run_command_on's ConnectionHooks, not
// the record's.
// A record on a plain channel (channel PlainManagement or PlainCryptographic) travels
// outside the end-to-end layer on that connection's own dispatcher: its request() takes no
// session handle and none is asked for; run_command_on sends it once (no throttling retry),
// run_command sends each attempt's request so in place of the DriverIo's send, keeping the
// DriverIo's waits.
// A record whose request() gives a marshaling::SecretHsmRequest (its payload is secret, such
// as an encrypted password or a key template) is laid out in secret memory for every
// attempt: run_command_on sends it on either channel; run_command sends each attempt's
// request by the connection's one secret send (connection::send_secret_request) in place of
// the DriverIo's send, keeping the DriverIo's waits.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "session/core/command_failure.hpp"
#include "session/core/request_driver.hpp"

namespace velmora::session {

// Which of a node's two connections a command given one connection travels on.
// The plain ones carry no session handle and bypass the end-to-end layer.
enum class CommandChannel : std::uint8_t { Management, Cryptographic, PlainManagement, PlainCryptographic };

// How an answer the record's parser refused is charged: to the connection's metrics as the
// error it became, not at all, or by the record's own charge_refusal.
enum class RefusalCharge : std::uint8_t { Metrics, None, Own };

// What a record fixes about its command. `safety` has no default: whether an attempt may be
// sent again is each command's own decision.
struct CommandTraits {
    RequestSafety safety;  // whether an attempt may be repeated
    // For run_command_on; a plain channel for both drivers (above).
    CommandChannel channel = CommandChannel::Management;
    // TRACE lines under `log_target` once the request is built, once the answer arrived and
    // once it was read; an empty one is not written, nor any without a target.
    std::string_view log_target{};
    std::string_view sending{};
    std::string_view received{};
    std::string_view processed{};
    RefusalCharge refusal_charge = RefusalCharge::Metrics;
    // The record gives refused(connection, error), its line on a refused answer.
    bool refusal_line = false;
    // The record gives prepare(connection), a step before its request.
    bool prepares = false;
};

namespace command_detail {
// A record whose parser takes the secret form of an answer.
template <class C>
concept ReadsSecretAnswer = requires(const C& c, marshaling::SecretHsmResponse response) { c.answer(std::move(response)); };
template <class C>
using AnswerOf = std::conditional_t<ReadsSecretAnswer<C>, marshaling::SecretHsmResponse, marshaling::HsmResponse>;

// A record that needs a step on the chosen connection before it can build its request.
template <class C>
concept Prepares = C::kTraits.prepares;
template <class C>
struct PreparedOf {
    using type = std::monostate;
};
template <Prepares C>
struct PreparedOf<C> {
    using type =
        typename decltype(std::declval<const C&>().prepare(std::declval<connection::HsmConnection&>()))::value_type::value_type;
};
template <class C>
using Prepared = std::optional<typename PreparedOf<C>::type>;

// A record whose request carries no session handle.
template <class C>
concept TakesNoSessionHandle = requires(const C& c) { c.request(); };

template <class C>
auto make_request(const C& c, std::uint32_t session_handle, Prepared<C>& prepared) {
    if constexpr (Prepares<C>) {
        return c.request(session_handle, std::move(*prepared));
    } else if constexpr (TakesNoSessionHandle<C>) {
        (void)session_handle;
        (void)prepared;
        return c.request();
    } else {
        (void)prepared;
        return c.request(session_handle);
    }
}

// The step before the request, run on the connection the attempt goes to; nothing for a
// record without one.
template <class C>
boost::asio::awaitable<std::expected<Prepared<C>, typename C::Error>> prepare(const C& c,
                                                                               connection::HsmConnection& connection) {
    if constexpr (Prepares<C>) {
        auto prepared = co_await c.prepare(connection);
        if (!prepared) co_return std::unexpected(std::move(prepared.error()));
        co_return Prepared<C>(std::move(*prepared));
    } else {
        co_return Prepared<C>(std::monostate{});
    }
}
}  // namespace command_detail

// A record is checked in parts, so that the compiler names the part a record lacks.
template <class C>
concept CommandRecordTraits = requires {
    typename C::Error;
    { C::kTraits } -> std::same_as<const CommandTraits&>;
};

template <class C>
concept CommandRecordRequest = requires(const C& c, std::uint32_t session_handle, command_detail::Prepared<C>& prepared) {
    { command_detail::make_request(c, session_handle, prepared).has_value() } -> std::same_as<bool>;
    requires std::convertible_to<decltype(*command_detail::make_request(c, session_handle, prepared)),
                                 marshaling::HsmRequest> ||
                 std::same_as<std::remove_cvref_t<decltype(*command_detail::make_request(c, session_handle, prepared))>,
                              marshaling::SecretHsmRequest>;
};

template <class C>
concept CommandRecordAnswer = requires(const C& c, command_detail::AnswerOf<C> response) {
    { c.answer(std::move(response)).has_value() } -> std::same_as<bool>;
};

namespace command_detail {
template <class C>
using RequestErrorOf = typename decltype(make_request(std::declval<const C&>(), std::uint32_t{},
                                                      std::declval<Prepared<C>&>()))::error_type;
template <class C>
using AnswerErrorOf = typename decltype(std::declval<const C&>().answer(std::declval<AnswerOf<C>>()))::error_type;
}  // namespace command_detail

// The failures a record's error function reads.
template <class C>
using FailureOf = CommandFailure<command_detail::RequestErrorOf<C>, command_detail::AnswerErrorOf<C>>;

template <class C>
concept CommandRecordError = requires(FailureOf<C> failure) {
    { C::error(std::move(failure)) } -> std::same_as<typename C::Error>;
};

template <class C>
concept HsmCommand = CommandRecordTraits<C> && CommandRecordRequest<C> && CommandRecordAnswer<C> && CommandRecordError<C>;

namespace command_detail {
template <class T>
struct Output {
    using type = T;
};
template <>
struct Output<void> {
    using type = std::monostate;
};
template <class C>
using ParsedValue = typename decltype(std::declval<const C&>().answer(std::declval<AnswerOf<C>>()))::value_type;
template <class C>
inline constexpr bool kSecretRequest =
    std::same_as<std::remove_cvref_t<decltype(*make_request(std::declval<const C&>(), std::uint32_t{},
                                                            std::declval<Prepared<C>&>()))>,
                 marshaling::SecretHsmRequest>;
}  // namespace command_detail

// What the record's parser gives; a parser that gives nothing gives std::monostate here.
template <HsmCommand C>
using CommandOutput = typename command_detail::Output<command_detail::ParsedValue<C>>::type;

namespace command_detail {

template <HsmCommand C>
constexpr CommandChannel channel_of() {
    return C::kTraits.channel;
}

template <HsmCommand C>
constexpr bool plain_channel() {
    constexpr CommandChannel channel = channel_of<C>();
    return channel == CommandChannel::PlainManagement || channel == CommandChannel::PlainCryptographic;
}

// A session handle belongs to the end-to-end session: a plain record has none, and only
// a plain record goes without one.
template <HsmCommand C>
constexpr void check_plain_shape() {
    static_assert(plain_channel<C>() == TakesNoSessionHandle<C>,
                  "a record's request takes no session handle exactly when it travels on a plain channel");
    static_assert(!plain_channel<C>() || !kSecretRequest<C>, "a secret request travels end-to-end");
}

// A record's optional steps are named in its traits, and a named one must be there: a
// misspelt one does not compile, nor one the traits do not name.
template <HsmCommand C>
constexpr void check_steps() {
    static_assert(C::kTraits.prepares == requires(const C& c, connection::HsmConnection& connection) {
        c.prepare(connection);
    }, "a record gives prepare(connection) exactly when its traits say .prepares");
    static_assert(C::kTraits.refusal_line == requires(const C& c, const connection::HsmConnection& connection,
                                                      const typename C::Error& error) { c.refused(connection, error); },
                  "a record gives refused(connection, error) exactly when its traits say .refusal_line");
    static_assert((C::kTraits.refusal_charge == RefusalCharge::Own) ==
                      requires(const AnswerErrorOf<C>& refusal, connection::HsmConnection& connection) {
                          C::charge_refusal(refusal, connection);
                      },
                  "a record gives charge_refusal(refusal, connection) exactly when its traits say RefusalCharge::Own");
    static_assert(!requires(const C& c) { c.held_session_handle(); },
                  "a held session handle is run_command_on's to take, in its ConnectionHooks");
    // Members by the names of the failure readers and hooks records once gave would be read
    // by nobody.
    static_assert(!requires(RequestErrorOf<C> e) { C::request_error(std::move(e)); } &&
                      !requires(AnswerErrorOf<C> e) { C::answer_error(std::move(e)); } &&
                      !requires(GetHsmConnectionError e) { C::choice_error(std::move(e)); } &&
                      !requires(core::HsmConnectionError e) { C::connection_error(std::move(e), ConnectionStep::Send); },
                  "a record reads its failures in its error function");
    static_assert(!requires(const connection::HsmConnection& connection) { C::send_failed(connection, 0U); } &&
                      !requires(core::HsmConnectionError e, const connection::HsmConnection& connection) {
                          C::settle_send_failure(std::move(e), connection);
                      },
                  "a failed send's line or settling is run_command_on's to take, in its ConnectionHooks");
}

}  // namespace command_detail

}  // namespace velmora::session
