#pragma once
// The one checked path from a request builder's descriptor to an HsmRequest: run the
// builder call, map its return code, check the assembled header against the payload.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <type_traits>
#include <utility>

#include "marshaling/log_targets.hpp"
#include "marshaling/marshaling_error.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/request_descriptor.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"

namespace velmora::marshaling {

// A builder call: fills the AssembledRequest (through assemble_request) and returns its
// BuildResult (or, for builders not yet moved to it, the plain return code).
template <class F>
concept BuilderCall = std::is_invocable_r_v<BuildResult, F&, AssembledRequest&> ||
                      std::is_invocable_r_v<ReturnCode, F&, AssembledRequest&>;

namespace detail {
template <class F>
[[nodiscard]] ReturnCode run_builder(F& call, AssembledRequest& r) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, AssembledRequest&>, BuildResult>) {
        return return_code(call(r));
    } else {
        return call(r);
    }
}
// A payload size no request has: asks the assembler for the size it needs.
inline constexpr std::uint64_t kPayloadSizeQuery = std::numeric_limits<std::uint64_t>::max();
// Non-zero builder code to the wrapper error (logged).
[[nodiscard]] FfiApiCallError builder_code_error(ReturnCode code);
// Checks and takes over a successful builder's output.
[[nodiscard]] std::expected<HsmRequest, FfiApiCallError> take_assembled(AssembledRequest&& r);
[[nodiscard]] std::expected<SecretHsmRequest, FfiApiCallError> take_assembled_secret(AssembledRequest&& r,
                                                                                     secret_alloc::SecretVec payload);
}  // namespace detail

// Runs one request builder (build only; nothing is sent) and returns its request.
// Return codes: 0x4000004A -> CApiMallocFailed, 0x4000004B -> CApiInvalidParameters,
// anything else non-zero -> FfiUnhandledRc(code); a header whose in_len differs from the
// payload length -> InvalidRequestFormat.
template <BuilderCall F>
[[nodiscard]] std::expected<HsmRequest, FfiApiCallError> invoke_request_builder(F&& call) {
    AssembledRequest r;
    platform::log(platform::LogLevel::trace, kLogCommon, "Invoking Vok2 API.");
    const ReturnCode code = detail::run_builder(call, r);
    platform::log(platform::LogLevel::trace, kLogCommon, "Invoked Vok2 API.");
    if (code != rc::kSuccess) return std::unexpected(detail::builder_code_error(code));
    return detail::take_assembled(std::move(r));
}

// The same, assembling the payload straight into secret memory of `expected_size` bytes
// (for payloads carrying key material). A request of another size fails with the
// builder's code after logging "size needed was {}, but provided {}".
template <BuilderCall F>
[[nodiscard]] std::expected<SecretHsmRequest, FfiApiCallError> invoke_secret_request_builder(std::size_t expected_size,
                                                                                             F&& call) {
    auto payload = secret_alloc::SecretVec::with_capacity(expected_size);
    if (!payload.resize(expected_size)) return std::unexpected(detail::builder_code_error(rc::kOutOfMemory));
    AssembledRequest r;
    r.caller_payload = payload.as_mut_slice();
    r.payload_size = expected_size;
    platform::log(platform::LogLevel::trace, kLogCommon, "Invoking Vok2 API.");
    const ReturnCode code = detail::run_builder(call, r);
    platform::log(platform::LogLevel::trace, kLogCommon, "Invoked Vok2 API.");
    if (code != rc::kSuccess) {
        auto err = detail::builder_code_error(code);
        platform::log(platform::LogLevel::err, kLogCommon, "size needed was {}, but provided {}", r.payload_size,
                      expected_size);
        return std::unexpected(std::move(err));
    }
    return detail::take_assembled_secret(std::move(r), std::move(payload));
}

// The same for a payload whose size only the builder knows (e.g. one carrying a key
// template): a first run asks the assembler for the size, a second one assembles into
// secret memory of that size. A builder that refuses its values fails as
// invoke_request_builder would, after the first run.
template <BuilderCall F>
[[nodiscard]] std::expected<SecretHsmRequest, FfiApiCallError> invoke_secret_request_builder(F&& call) {
    AssembledRequest query;
    query.payload_size = detail::kPayloadSizeQuery;
    const ReturnCode code = detail::run_builder(call, query);
    // The assembler answers a size it cannot fill with 0x4000004B and the size it needs.
    if (code == rc::kInvalidMessage && query.payload_size != detail::kPayloadSizeQuery) {
        return invoke_secret_request_builder(static_cast<std::size_t>(query.payload_size), call);
    }
    if (code != rc::kSuccess) return std::unexpected(detail::builder_code_error(code));
    // Only a builder that never reached the assembler succeeds here.
    platform::log(platform::LogLevel::err, kLogCommon, "Request generated by ark1_api has invalid format.");
    return std::unexpected(MarshalingError(MarshalingErrorKind::InvalidRequestFormat));
}

}  // namespace velmora::marshaling
