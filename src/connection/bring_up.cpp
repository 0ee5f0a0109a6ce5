/*
 * Brings up the connection to one HSM as a loop over a state machine: the machine names the step,
 * the matching case performs it, and success moves the machine on. A management connection is
 * opened over TLS, given an end-to-end session and authorised, and a cryptographic one may follow
 * that is authorised through it. The steps hand results to each other through optionals in the
 * coroutine frame, so their order matters. A failed step logs one line and ends the whole bring-up
 * with a connection error. The last step moves the results into one immutable, shared
 * ConnectedHsm.
 */
#include "connection/bring_up.hpp"

#include <span>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/channel.hpp"
#include "async/log_context.hpp"
#include "connection/authorize_session.hpp"
#include "connection/bring_up_fsm.hpp"
#include "e2e/e2e_errors.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

// What the bring-up's coroutine frame holds between steps: not file-local.
namespace bring_up_detail {

// A TLS connection that has no end-to-end session yet. Both pointers lead to the same dispatcher:
// the sender carries the plain setup requests over it, and server_connection later takes both
// over.
struct OpenedConnection {
    std::shared_ptr<dispatcher::Dispatcher> dispatcher;
    std::shared_ptr<DispatcherSetupSender> sender;
};

// The two values kept from the partition information record. They are copied out, so the record
// itself can go once it has been read.
struct PartitionFacts {
    std::uint64_t value = 0;
    std::uint32_t fips_state = 0;
};

}  // namespace bring_up_detail

namespace {

using platform::LogLevel;
using ErrorKind = core::HsmConnectionErrorKind;
using BringUpOutcome = std::expected<std::shared_ptr<const ConnectedHsm>, core::HsmConnectionError>;
using bring_up_detail::OpenedConnection;
using bring_up_detail::PartitionFacts;

// Offsets in the partition information record (bytes 16 onward of the answer's record).
constexpr std::size_t kPartitionValueOffset = 36 - 16;
// Gives index 48: the written 64 counts from the start of the answer's record, while the bytes
// held here begin at its byte 16. The value's offset above becomes 20 in the same way, so its
// eight bytes are indexes 20 to 27.
constexpr std::size_t kFipsStateOffset = 64 - 16;
constexpr std::size_t kPartitionNameLength = 16;

template <class... Args>
void trace_bring_up(fmt::format_string<Args...> format, Args&&... args) {
    platform::log(LogLevel::trace, kHsmConnectionLogTarget, format, std::forward<Args>(args)...);
}

// Reads eight bytes as a big-endian number, whatever the host's byte order. Each round shifts the
// earlier bytes up and puts the next one lowest: six zero bytes followed by 01 02 give 1 after the
// seventh byte and 1 * 256 + 2 = 258 after the eighth. The caller must leave eight bytes from the
// offset on.
std::uint64_t be64_at(const codec::PartitionInfo& info, std::size_t off) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | info[off + i];
    return v;
}

// The references stay valid across the suspension because the caller awaits this at once and holds
// their objects in its own frame. The sink is taken by value, so the caller chooses whether to
// give a copy or its own.
boost::asio::awaitable<std::expected<OpenedConnection, tls::ConnectionSetupError>> open_connection(
    const ServerConnectionConfig& config, const BringUpInputs& inputs, dispatcher::OutOfBandSink sink,
    const BringUpTimings& timings) {
    const dispatcher::ServerConnectionInputs connection{config.tls, inputs.network_settings, inputs.hsm_info.address()};
    auto opened = co_await dispatcher::tls_connect_with_timeout(connection, std::move(sink), inputs.pool_notifier,
                                                                timings.connect_schedule, timings.dispatcher);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::shared_ptr<dispatcher::Dispatcher> d(std::move(*opened));
    // The sender copies the pointer here, before the next line moves it away; swapping the two
    // would hand the sender a null dispatcher.
    auto sender = std::make_shared<DispatcherSetupSender>(d);
    co_return OpenedConnection{std::move(d), std::move(sender)};
}

// Turns a set-up TLS connection and its negotiated session into a connection for commands. The
// setup sender lives on inside the end-to-end half, so both halves keep the dispatcher alive.
HsmServerConnection server_connection(OpenedConnection opened, e2e::E2eNegotiation negotiated) {
    HsmServerConnection c;
    c.dispatcher = std::move(opened.dispatcher);
    c.e2e = std::make_shared<e2e::ServerConnection>(
        e2e::ServerConnection{std::move(opened.sender), std::move(negotiated.channel), negotiated.e2e_session_handle});
    return c;
}

// Asks for the partition over the management session, naming it by the first 16 bytes of the
// server details. A request that cannot be built and an answer that cannot be read both become
// InitializationError, while a send error passes through unchanged.
boost::asio::awaitable<std::expected<PartitionFacts, core::HsmConnectionError>> read_partition_info(
    const HsmServerConnection& management, e2e::HsmConnectionMetrics& metrics, const codec::ServerDetails& details,
    std::chrono::nanoseconds limit) {
    trace_bring_up("Creating GetPartitionInfo request");
    auto request = codec::create_get_partition_info_request(
        management.session_handle(), std::span<const std::uint8_t>(details).first(kPartitionNameLength));
    if (!request) co_return std::unexpected(hsm_connection_error_from_partition_info_error(request.error()));
    trace_bring_up("Invoking GetPartitionInfo on HSM");
    auto response = co_await send_on_server_connection(management, metrics, limit, std::move(*request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    trace_bring_up("Processing GetPartitionInfo response");
    auto info = codec::process_get_partition_info_response(std::move(*response));
    if (!info) co_return std::unexpected(core::HsmConnectionError::boxing(ErrorKind::InitializationError, std::move(info.error())));
    co_return PartitionFacts{be64_at(*info, kPartitionValueOffset), (*info)[kFipsStateOffset]};
}

// Ends the bring-up at the current step: its "CC000" line with the step's own error,
// then the error the caller gets.
std::unexpected<core::HsmConnectionError> end_bring_up(BringUpFsm& fsm, const HsmInfo& hsm, const core::Error& cause,
                                                       core::HsmConnectionError error) {
    platform::log(LogLevel::err, kHsmConnectionLogTarget, "{}", fsm.failed(hsm.debug(), cause.display()));
    return std::unexpected(std::move(error));
}

}  // namespace

// Boxes a copy, since the original is also read for the log line of the failed step.
core::HsmConnectionError hsm_connection_error_from_connect_error(const tls::ConnectionSetupError& error) {
    return core::HsmConnectionError::boxing(ErrorKind::InitializationError, error);
}

core::HsmConnectionError hsm_connection_error_from_partition_info_error(const codec::GetPartitionInfoRequestError& error) {
    return core::HsmConnectionError::boxing(ErrorKind::InitializationError, error);
}

// Starts the reader of out-of-band messages if the guard has not fired yet, and tells whether it
// did. On a refusal the receiver and the handler, both taken by value, are destroyed unused. The
// task is detached and outlives this call, so it owns everything it is given.
bool start_out_of_band_task(OnceGuard& guard, const boost::asio::any_io_executor& executor, HsmInfo hsm_info,
                            OutOfBandReceiver receiver, std::unique_ptr<ClusterMessageHandler> handler) {
    if (!guard.try_fire()) return false;
    async::spawn_with_log_context(executor,
                                  process_out_of_band_messages(std::move(hsm_info), std::move(receiver), std::move(handler)))
        .detach();
    return true;
}

// Takes its inputs by value so that they live in the coroutine frame; the reference to the HSM
// information below relies on that across every suspension.
boost::asio::awaitable<BringUpOutcome> establish_hsm_connection(BringUpInputs inputs, BringUpTimings timings) {
    using Step = BringUpFsm::Step;
    const HsmInfo& hsm = inputs.hsm_info;
    const std::chrono::nanoseconds limit = timings.request_limit;
    BringUpFsm fsm(inputs.single_connection);

    const ServerConnectionConfig config = build_connection_settings(inputs.connection_settings, inputs.default_tls);
    // One channel serves the whole bring-up: the dispatcher of each opened connection gets a
    // sender, and the single receiver goes to the out-of-band task.
    auto [out_of_band_tx, out_of_band_rx] = async::make_channel<marshaling::HsmResponse>();
    auto metrics = std::make_shared<e2e::HsmConnectionMetrics>();

    // Each optional is filled by one step and dereferenced unchecked by later ones, so a step may
    // only run after those that fill what it reads.
    std::optional<OpenedConnection> opened;  // the TLS connection being set up
    std::optional<ServerProperties> properties;
    std::optional<HsmServerConnection> management;
    std::optional<HsmServerConnection> cryptographic;
    std::optional<PartitionFacts> partition;

    for (;;) {
        // A case either returns or breaks, and the break leaves only the switch, so reaching the
        // end of the loop body means that the step succeeded.
        switch (fsm.step()) {
            case Step::OpenManagement: {
                // Its dispatcher gets a clone of the out-of-band sender.
                auto connected = co_await open_connection(config, inputs, out_of_band_tx, timings);
                if (!connected) {
                    co_return end_bring_up(fsm, hsm, connected.error(), hsm_connection_error_from_connect_error(connected.error()));
                }
                opened = std::move(*connected);
                break;
            }
            case Step::ExchangeServerProperties: {
                auto exchanged = co_await exchange_server_properties(*opened->sender, inputs.client_info, limit);
                if (!exchanged) {
                    co_return end_bring_up(fsm, hsm, exchanged.error(), hsm_connection_error_from_server_properties_error(exchanged.error()));
                }
                properties = std::move(*exchanged);
                break;
            }
            // The application handle from the server properties exchange goes into this
            // negotiation and the cryptographic one alike, which ties both sessions to the same
            // application.
            case Step::NegotiateManagementE2e: {
                auto negotiated = co_await e2e::negotiate_e2e_session(
                    *opened->sender, config.e2e, properties->app_initialize.app_handle, e2e::ConnectionKind::Management);
                if (!negotiated) {
                    co_return end_bring_up(fsm, hsm, negotiated.error(), e2e::hsm_connection_error_from_e2e_error(negotiated.error()));
                }
                management = server_connection(std::move(*opened), std::move(*negotiated));
                // Moving the contents out leaves the optional engaged with null pointers; the
                // reset makes it empty again for the cryptographic connection.
                opened.reset();
                break;
            }
            case Step::AuthorizeManagement: {
                auto authorized = co_await authorize_session(*management, *metrics, management->session_handle(), limit);
                // The error is passed twice on purpose: the first is a reference for the log line,
                // the second a copy that the caller receives, so moving the copy leaves the logged
                // one intact.
                if (!authorized) co_return end_bring_up(fsm, hsm, authorized.error(), authorized.error());
                break;
            }
            case Step::StartOutOfBand:
                // Once per management connection.
                start_out_of_band_task(*management->out_of_band_guard, co_await boost::asio::this_coro::executor, hsm,
                                       std::move(out_of_band_rx), inputs.out_of_band_setup.make_handler());
                break;
            case Step::OpenCryptographic: {
                // Its dispatcher takes the bring-up's own out-of-band sender.
                auto connected = co_await open_connection(config, inputs, std::move(out_of_band_tx), timings);
                if (!connected) {
                    co_return end_bring_up(fsm, hsm, connected.error(), hsm_connection_error_from_connect_error(connected.error()));
                }
                opened = std::move(*connected);
                break;
            }
            case Step::PairCryptographic: {
                // The HSM pairs the two connections by the tail of the management one's server details.
                auto paired = co_await exchange_crypto_server_info(
                    *opened->sender, codec::server_details_tail(properties->server_info.details), limit);
                if (!paired) {
                    co_return end_bring_up(fsm, hsm, paired.error(), hsm_connection_error_from_server_properties_error(paired.error()));
                }
                break;
            }
            case Step::NegotiateCryptographicE2e: {
                auto negotiated = co_await e2e::negotiate_e2e_session(*opened->sender, config.e2e,
                                                                      properties->app_initialize.app_handle,
                                                                      e2e::ConnectionKind::Cryptographic);
                if (!negotiated) {
                    co_return end_bring_up(fsm, hsm, negotiated.error(), e2e::hsm_connection_error_from_e2e_error(negotiated.error()));
                }
                cryptographic = server_connection(std::move(*opened), std::move(*negotiated));
                opened.reset();
                break;
            }
            case Step::AuthorizeCryptographic: {
                // Through the management connection's session.
                auto authorized = co_await authorize_session(*management, *metrics, cryptographic->session_handle(), limit);
                if (!authorized) co_return end_bring_up(fsm, hsm, authorized.error(), authorized.error());
                break;
            }
            // The request goes over the management session even when a cryptographic connection
            // exists.
            case Step::ReadPartitionInfo: {
                auto read = co_await read_partition_info(*management, *metrics, properties->server_info.details, limit);
                if (!read) co_return end_bring_up(fsm, hsm, read.error(), read.error());
                partition = *read;
                break;
            }
            // Whether a cryptographic connection was made decides the form of the set. The
            // management connection is copied, which shares its dispatcher and its end-to-end
            // state rather than duplicating them.
            case Step::Finish: {
                ServerConnectionSet connections =
                    cryptographic ? ServerConnectionSet(ServerConnectionSet::Separate{*management, std::move(*cryptographic)})
                                  : ServerConnectionSet(ServerConnectionSet::Single{*management});
                co_return std::make_shared<const ConnectedHsm>(hsm, std::move(metrics), std::move(properties->server_info),
                                                               properties->app_initialize, std::move(connections),
                                                               partition->value, partition->fips_state);
            }
            // Every failing case above returns at once, so this one only keeps the switch complete
            // and turns a broken step order into an error instead of an endless loop.
            case Step::Failed:
                co_return std::unexpected(core::HsmConnectionError::with_text(ErrorKind::ImplementationError,
                                                                              "The bring-up went on after a failure."));
        }
        fsm.succeeded();
    }
}

}  // namespace velmora::connection
