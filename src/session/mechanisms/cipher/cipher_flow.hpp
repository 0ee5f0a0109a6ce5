#pragma once
// The flow the cipher families share around their HSM commands: the family's own checks
// of its parameters, the key's availability where the set-up needs its handle, the
// cluster's switches and with them the key check at set-up, and the one place where a
// family's streams are opened. The steps share the input a stream holds back (pending
// bytes up to a limit) and the command to a holder of the key.
//
// A family describes itself in a record `M`, a value that carries its parameters
// (CipherFamilyDefaults gives the usual members):
//   SetupError, Error, Output   the set-up's and the stream's error, the output
//   Result                      what the set-up hands back: the caller's streams, a
//                               context the caller drives, or nothing
//   kSetup                      its log target, its lines and which steps it takes
//   check_parameters()          the parameter rules, before anything is asked
//   check(...), check_answer()  the HSM's key check (when the cluster asks for it) and
//                               its answer as the set-up's error or the value it reports
//   open(...)                   what only it knows: the length rule, the update and the
//                               final step (a CipherOpening), or the context itself
// A record that opens streams also names Streams (the caller's ends) and whether a piece's
// answer may carry output (kPieceOutput); one whose pieces are not plain bytes names them as In.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/channel.hpp"
#include "async/log_context.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "provider/cluster_provider.hpp"
#include "session/availability/key_availability.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/availability/key_command.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/mechanisms/cipher/cipher_streams.hpp"
#include "session/mechanisms/cipher/key_handle_command.hpp"
#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_validation_errors.hpp"
#include "session/records/message_streams.hpp"
#include "session/records/streaming.hpp"

namespace velmora::session {

// What a family's set-up does besides its own checks, and the lines it writes on the way.
struct CipherSetupSteps {
    std::string_view target;
    // The key's availability before anything else, its handle named at TRACE.
    bool handle_first = false;
    // The cluster's switches are read, and with validate_key_at_init the key is checked.
    bool checks_key = true;
    // A lost availability or provider lookup writes its text at ERROR first.
    bool logs_lost_availability = false;
    bool logs_lost_provider = false;
    // TRACE once the key check passed, on `target` unless `checked_target` names another.
    std::string_view key_checked{};
    std::string_view checked_target{};
    // DEBUG once the set-up has opened what it hands back.
    std::string_view ready{};
    std::string_view ready_target{};
};

// What the set-up learnt before the family opens: the key's handle (with handle_first),
// the cluster's switches (with checks_key) and the key check's answer, when it ran.
template <class Checked>
struct CipherSetupFacts {
    std::uint64_t handle = 0;
    provider::ClusterOptionFlags flags{};
    std::optional<Checked> checked{};
};

// A key check that answers nothing but whether the key may be used.
using CipherKeyUsable = std::monostate;

// The key's HSM handle once enough HSMs hold it: a connection failure as the operation's
// error (its text at ERROR first when `log`), or KeyUsage(KeyAvailabilityCheckFailed(handle
// in decimal, 2)).
template <class Op>
[[nodiscard]] std::expected<std::uint64_t, Op> cipher_key_handle_of(
    const std::expected<KeyAvailability, GetHsmConnectionError>& availability, bool log) {
    if (!availability) return std::unexpected(get_hsm_connection_error_into_op_error<Op>(availability.error(), log));
    if (!availability->enough) {
        return std::unexpected(core::to_operation_error<Op>(core::KeyUsageError::availability_check_failed(
            std::to_string(availability->handle), kMinimumKeyAvailability)));
    }
    return availability->handle;
}

// The cluster's switches; a lost provider as the set-up's error.
template <class Op>
[[nodiscard]] std::expected<provider::ClusterOptionFlags, Op> cipher_cluster_flags(const BreltonSessionInternal& session,
                                                                                   bool log) {
    auto provider = get_provider_connection(session);
    if (!provider) return std::unexpected(get_hsm_connection_error_into_op_error<Op>(provider.error(), log));
    return (*provider)->flags();
}

// A failed probe as the set-up error, kind for kind; a passed one as what it reported.
template <class Setup, class Checked, class V>
[[nodiscard]] std::expected<Checked, Setup> cipher_check_answer(std::expected<V, KeyValidationError> answer) {
    if constexpr (std::is_same_v<Setup, KeyValidationError>) {
        if (!answer) return std::unexpected(std::move(answer.error()));
    } else {
        if (!answer) return std::unexpected(setup_error_from_key_check<Setup>(answer.error()));
    }
    if constexpr (std::is_void_v<V>) {
        return Checked{};
    } else {
        return Checked{*answer};
    }
}

// How a stream judges the input it holds back: at most `most` bytes in all, judged by
// `fits` (which writes why it refuses); the family's lines on every piece and on a kept one.
struct CipherInputLimit {
    std::size_t most = 0;
    bool (*fits)(std::size_t total, std::size_t most) = nullptr;
    void (*entered)() = nullptr;
    void (*kept)(std::size_t held, std::size_t total) = nullptr;
};

// The update step of a family that holds its input back: a refused piece is
// Data(DataLenRange) and is never kept (the check and the append are one step under the
// lock). `Answer` is the step's result: nothing, or no output yet.
template <class Answer>
[[nodiscard]] boost::asio::awaitable<Answer> append_cipher_input(PendingBuffer pending, StreamBytes piece,
                                                                 CipherInputLimit limit) {
    using Err = typename Answer::error_type;
    if (limit.entered != nullptr) limit.entered();
    const auto guard = co_await pending->lock.write();
    // Two buffers in memory never add up past the largest size.
    const std::size_t held = pending->bytes.size();
    const std::size_t total = held + piece.size();
    if (!limit.fits(total, limit.most)) {
        co_return std::unexpected(core::to_operation_error<Err>(core::DataError(core::DataErrorKind::DataLenRange)));
    }
    pending->bytes.insert(pending->bytes.end(), piece.begin(), piece.end());
    if (limit.kept != nullptr) limit.kept(held, total);
    co_return Answer{};
}

// The whole input held back; the buffer is left empty. `pending` outlives the wait.
[[nodiscard]] boost::asio::awaitable<StreamBytes> take_cipher_input(const PendingBuffer& pending);

// The command `command` to a holder of the key once it is available; its handle named at
// TRACE on `target`.
template <class Command>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandOutput<Command>, typename Command::Error>> run_cipher_command(
    const BreltonSessionInternal& session, HsmKey key, Command command, std::string_view target, const DriverIo& io) {
    KeyHandleInto<Command> make{std::move(command), target};
    auto sent = co_await run_key_command(session, std::move(key), std::move(make), io);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::move(sent->value);
}

// What most families share in their record: no parameter rules of their own, a key check
// that fails kind for kind, and pieces answered with nothing.
template <class SetupErrorT, class ErrorT, class OutputT, class CheckedT = CipherKeyUsable>
struct CipherFamilyDefaults {
    using SetupError = SetupErrorT;
    using Error = ErrorT;
    using Output = OutputT;
    using Checked = CheckedT;
    static constexpr bool kPieceOutput = false;
    [[nodiscard]] static std::expected<void, SetupError> check_parameters() { return {}; }
    template <class V>
    static std::expected<Checked, SetupError> check_answer(std::expected<V, KeyValidationError> answer) {
        return cipher_check_answer<SetupError, Checked>(std::move(answer));
    }
};

template <class M>
concept CipherFamily = requires(M& family) {
    typename M::SetupError;
    typename M::Error;
    typename M::Output;
    typename M::Result;
    typename M::Checked;
    { M::kSetup } -> std::convertible_to<CipherSetupSteps>;
    { family.check_parameters() } -> std::same_as<std::expected<void, typename M::SetupError>>;
};

// What a piece of a family's stream carries: its In, else bytes.
template <class M>
struct cipher_piece {
    using type = StreamBytes;
};
template <class M>
    requires requires { typename M::In; }
struct cipher_piece<M> {
    using type = typename M::In;
};
template <class M>
using cipher_piece_t = typename cipher_piece<M>::type;

// What a stream family's set-up body hands to the stream. A family whose pieces may carry
// output (kPieceOutput) answers every piece with it and fails for good at its first refusal;
// the others answer a piece with nothing. (Named inside the family's own record, so not
// constrained: the record is not complete there.)
template <class M>
struct CipherOpening {
    static constexpr bool kPieceOutput = M::kPieceOutput;
    using In = cipher_piece_t<M>;
    static_assert(!kPieceOutput || std::is_same_v<In, StreamBytes>, "a piece that may carry output is bytes");
    using Update = std::conditional_t<kPieceOutput, CipherUpdateStep<typename M::Output, typename M::Error>,
                                      UpdateStep<typename M::Error, In>>;
    using Final = std::conditional_t<kPieceOutput, CipherFinalStep<typename M::Output, typename M::Error>,
                                     FinalStep<typename M::Output, typename M::Error>>;

    std::unique_ptr<ExpectedLengthCalculator<typename M::Error>> calculator;
    Update update;
    Final final_step;
};

// The channels, the detached streaming task and the caller's three ends.
template <class M>
[[nodiscard]] typename M::Streams open_cipher_streams(CipherOpening<M> opened,
                                                      const boost::asio::any_io_executor& executor) {
    using Out = typename M::Output;
    using Err = typename M::Error;
    using In = typename CipherOpening<M>::In;
    using Answer = std::expected<std::optional<Out>, Err>;
    auto [data_sender, data_receiver] = async::make_channel<In>();
    auto [result_sender, result_receiver] = async::make_channel<Answer>();
    if constexpr (CipherOpening<M>::kPieceOutput) {
        async::spawn_with_log_context(executor, run_cipher_stream<Out, Err>(std::move(data_receiver),
                                                                            std::move(result_sender),
                                                                            std::move(opened.update),
                                                                            std::move(opened.final_step)))
            .detach();
    } else {
        async::spawn_with_log_context(executor, run_streaming_operation<Out, Err, In>(std::move(data_receiver),
                                                                                      std::move(result_sender),
                                                                                      std::move(opened.update),
                                                                                      std::move(opened.final_step)))
            .detach();
    }
    return typename M::Streams{std::move(data_sender), std::move(result_receiver), std::move(opened.calculator)};
}

namespace cipher_flow_detail {
inline void log_line(platform::LogLevel level, std::string_view target, std::string_view text) {
    if (platform::log_enabled(level)) platform::log_message(level, target, text);
}

inline void log_ready(const CipherSetupSteps& steps) {
    if (!steps.ready.empty()) {
        log_line(platform::LogLevel::debug, steps.ready_target.empty() ? steps.target : steps.ready_target, steps.ready);
    }
}

template <class M, class Opened>
constexpr bool kOpensStreams = std::is_same_v<Opened, std::expected<CipherOpening<M>, typename M::SetupError>>;
}  // namespace cipher_flow_detail

// The session a set-up works in: the shared state a stream keeps, or only the record for a
// set-up that opens nothing.
[[nodiscard]] inline const BreltonSessionInternal& cipher_record_of(const std::shared_ptr<SessionState>& session) {
    return session->internal();
}
[[nodiscard]] inline const BreltonSessionInternal& cipher_record_of(
    std::reference_wrapper<const BreltonSessionInternal> session) {
    return session.get();
}

// The set-up: the family's parameter rules, the key's availability (with handle_first), the
// cluster's switches and the key check they ask for (with checks_key), then the family's
// opening and, for a stream family, its streams.
template <CipherFamily M, class Session = std::shared_ptr<SessionState>>
[[nodiscard]] boost::asio::awaitable<std::expected<typename M::Result, typename M::SetupError>> open_cipher_flow(
    M family, Session session, HsmKey key, const DriverIo& io) {
    using Setup = typename M::SetupError;
    constexpr CipherSetupSteps steps = M::kSetup;
    if (auto fits = family.check_parameters(); !fits) co_return std::unexpected(std::move(fits.error()));
    const BreltonSessionInternal& record = cipher_record_of(session);
    CipherSetupFacts<typename M::Checked> facts;
    if constexpr (steps.handle_first) {
        const auto availability = co_await update_key_availability(record, key);
        auto handle = cipher_key_handle_of<Setup>(availability, steps.logs_lost_availability);
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        facts.handle = *handle;
        platform::log(platform::LogLevel::trace, steps.target, "HSM key handle is {}", facts.handle);
    }
    if constexpr (steps.checks_key) {
        auto flags = cipher_cluster_flags<Setup>(record, steps.logs_lost_provider);
        if (!flags) co_return std::unexpected(std::move(flags.error()));
        facts.flags = *flags;
        if (facts.flags.validate_key_at_init) {
            auto answer = co_await family.check(record, key, facts, io);
            auto checked = family.check_answer(std::move(answer));
            if (!checked) co_return std::unexpected(std::move(checked.error()));
            facts.checked.emplace(std::move(*checked));
            if (!steps.key_checked.empty()) {
                cipher_flow_detail::log_line(platform::LogLevel::trace,
                                             steps.checked_target.empty() ? steps.target : steps.checked_target,
                                             steps.key_checked);
            }
        }
    }
    auto opened = std::move(family).open(std::move(session), std::move(key), std::move(facts), io);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if constexpr (cipher_flow_detail::kOpensStreams<M, decltype(opened)>) {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto streams = open_cipher_streams<M>(std::move(*opened), executor);
        cipher_flow_detail::log_ready(steps);
        co_return streams;
    } else {
        cipher_flow_detail::log_ready(steps);
        co_return opened;
    }
}

}  // namespace velmora::session
