/*
 * Builds the request packets of the quorum commands and turns the HSM's answers into values or a
 * FirmwareError. A create function tests the arguments it has limits for, then passes a lambda
 * that fills the packet to mgmt::build_wrapped, or to mgmt::build_secret_wrapped when token data
 * or approvals are sent. A process function settles status and opcode before it trusts the body,
 * and list answers are read entry by entry on top of parse_quorum_token. Nothing is kept between
 * calls, so the caller must pair each answer with its request and, for approvals, remember how
 * many it sent.
 */
#include "codec/quorum_commands.hpp"

#include <algorithm>

#include "codec/mgmt_support.hpp"
#include "codec/response_checks.hpp"
#include "marshaling/binding_records.hpp"
#include "marshaling/requests/quorum_requests.hpp"

namespace velmora::codec {

using mgmt::LogLevel;
using platform::log;

namespace {

// One byte below 65536 records of 80 bytes (5242880). The largest multiple of 80 that passes is
// 5242800, which is 65535 records, so the token count always fits in 16 bits.
constexpr std::uint64_t kMaxTokenDataSize = 0x4FFFFF;
// The largest signed 32-bit value; anything up to it survives the later cast to 32 bits unchanged.
constexpr std::uint64_t kMaxTimeoutSeconds = 0x7FFFFFFF;
constexpr std::uint32_t kMinTimeoutSeconds = 1;
constexpr std::uint32_t kListTokensInitialCount = 30;
// The 16-byte response header plus the two 32-bit approval counts that follow it.
constexpr std::size_t kApproveHead = 24;

namespace approve {
using Kind = ApproveTokenRequestErrorKind;
// The three placeholders of BadTokenDataSize are filled in the order data size, record size,
// maximum count; the code that raises the error must pass its fields in that order.
constexpr core::Row kRows[] = {
    VELMORA_ROW(InternalError, "Failed to create approve quorum token request. Error: {}", Payload, Payload),
    VELMORA_ROW(BadTokenDataSize,
                "Approval data size invalid: {} bytes. Expected a multiple of {} bytes up to a max of {} tokens", No,
                No),
    VELMORA_ROW(TooManyApprovals, "Too many token approvals provided in single approve request.", No, No),
    VELMORA_ROW(NoApprovals, "No approvals present", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace approve

namespace set_timeout {
using Kind = SetTokenTimeoutRequestErrorKind;
// InvalidTimeout takes two numbers, the given timeout and the minimum, while TimeoutTooLarge takes
// only the given one.
constexpr core::Row kRows[] = {
    VELMORA_ROW(InternalError, "Failed to create set token timeout request. Error: {}", Payload, Payload),
    VELMORA_ROW(TimeoutTooLarge, "Provided token timeout of {} seconds is too large", No, No),
    VELMORA_ROW(InvalidTimeout, "Provided token timeout of {} seconds is invalid. Minimum timeout is {} second.", No,
                No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace set_timeout

// A token record whose two time limits are both set.
struct MultipleNonZeroTimeoutsSpec {
    static constexpr std::string_view name = "MultipleNonZeroTimeouts";
    static constexpr std::string_view text = "Both approval and operation timeouts are non-zero";
    static constexpr bool metric = true;
    static constexpr bool retryable = false;
};
using MultipleNonZeroTimeouts = core::UnitError<MultipleNonZeroTimeoutsSpec>;

// The two opcodes appear only in the log line; the caller sees a plain HsmResponseProcessing
// error, the same as for a body of the wrong size.
core::FirmwareError unexpected_opcode(std::uint16_t expected, std::uint16_t received) {
    log(LogLevel::err, kQuorumLogTarget, "Unexpected opcode in response. Expected: {},  Received: {}", expected,
        received);
    return core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing);
}

core::FirmwareError processing_failure() { return core::FirmwareError(core::FirmwareErrorKind::HsmResponseProcessing); }

// Reads one entry of a list answer: the 80-byte token, two 16-bit counts, then one 32-byte name
// per approver. An entry with two approvers thus takes 80 + 4 + 64 = 148 bytes. After a failure
// the cursor may stand in the middle of an entry, so the caller must stop reading there.
std::expected<ListedToken, utils::ConversionError> read_listed_token(utils::ByteCursor& cursor) {
    ListedToken entry;
    auto token = parse_quorum_token(cursor);
    if (!token) return std::unexpected(std::move(token.error()));
    auto approvers = cursor.read_u16_be();
    if (!approvers) return std::unexpected(std::move(approvers.error()));
    // Stands between the approver count and the names, so it has to be read before the loop even
    // though it does not control how many names follow.
    auto second = cursor.read_u16_be();
    if (!second) return std::unexpected(std::move(second.error()));
    entry.token = std::move(*token);
    entry.second_count = *second;
    // The index has the same width as the count: at 65535 approvers the loop ends before the index
    // could wrap. Zero approvers leaves the list empty.
    for (std::uint16_t i = 0; i < *approvers; ++i) {
        auto name = marshaling::read_fixed_username(cursor);
        if (!name) return std::unexpected(std::move(name.error()));
        entry.approvers.push_back(*name);
    }
    return entry;
}

}  // namespace

std::span<const core::Row> ApproveTokenRequestError::table() noexcept { return approve::kRows; }
std::span<const core::Row> SetTokenTimeoutRequestError::table() noexcept { return set_timeout::kRows; }

// Mode 2 is tested first because it is even and would otherwise fall through to 4. After that only
// parity counts: 1 gives 2 and 0 gives 4, and higher modes follow the same rule, so 3 gives 2.
std::uint32_t delete_tokens_flag_word(DeleteTokensMode mode) noexcept {
    if (mode == 2) return 0;
    if (mode % 2 == 1) return 2;
    return 4;
}

// Takes the record in wire order: 32 fixed bytes, a 32-byte user name and two 64-bit time limits,
// 80 bytes in all. The whole record is consumed before its values are judged, so a refused value
// still leaves the cursor behind the record.
std::expected<QuorumToken, utils::ConversionError> parse_quorum_token(utils::ByteCursor& cursor) {
    auto fixed = cursor.read_bytes(32);
    if (!fixed) return std::unexpected(std::move(fixed.error()));
    auto name = marshaling::read_fixed_username(cursor);
    if (!name) return std::unexpected(std::move(name.error()));
    auto approval = cursor.read_u64_be();
    if (!approval) return std::unexpected(std::move(approval.error()));
    auto operation = cursor.read_u64_be();
    if (!operation) return std::unexpected(std::move(operation.error()));
    // At most one limit may be set, because QuorumToken has a single timeout field and could not
    // tell which of two values it holds.
    if (*approval != 0 && *operation != 0) {
        return std::unexpected(utils::ConversionError::unexpected_value(MultipleNonZeroTimeouts{}));
    }
    // The reads from this second cursor take 2 + 2 + 4 + 8 = 16 of the 32 bytes already in hand,
    // so value() cannot fail here. Their order is the wire layout and must not change.
    utils::ByteCursor head(*fixed);
    const std::uint16_t token_id = head.read_u16_be().value();
    const std::uint16_t service = head.read_u16_be().value();
    // Checked before the cast to the enum, so no token carries a service number outside the known
    // range: 12 is the last one accepted.
    if (service >= kNumberOfQuorumServices) {
        return std::unexpected(utils::ConversionError::invalid_enum_value(service, "Service"));
    }
    QuorumToken token;
    token.token_id = token_id;
    token.service = static_cast<core::QuorumService>(service);
    token.node_id = head.read_u32_be().value();
    token.handle = head.read_u64_be().value();
    // The second half of the fixed part, bytes 16 to 31, fills the 16-byte array exactly.
    std::copy(fixed->begin() + 16, fixed->end(), token.token_bytes.begin());
    token.username = *name;
    // With approval 0 and operation 600 the result is 600 seconds; with both zero it is zero.
    // Which of the two limits was set is not kept.
    token.timeout = Seconds(*approval != 0 ? *approval : *operation);
    return token;
}

// ---------------------------------------------------------------- requests

std::expected<marshaling::HsmRequest, codec::CreateGetQuorumTokenRequestError> create_get_token_request(
    std::uint32_t session_handle, std::uint16_t service, const marshaling::FixedUsername& username,
    std::uint64_t handle) {
    log(LogLevel::trace, kQuorumLogTarget, "Creating get quorum token request packet");
    // Zeroed room for one token record, the same 80 bytes that process_get_token_response later
    // expects behind the header. The lambda refers to it by reference, so it has to live until the
    // packet is built.
    std::array<std::uint8_t, kQuorumTokenRecordSize> area{};
    return mgmt::build_wrapped<codec::CreateGetQuorumTokenRequestError>(
        kQuorumLogTarget, codec::CreateGetQuorumTokenRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_get_token_request({.session_handle = session_handle,
                                                        .service = service,
                                                        .object_value = handle,
                                                        .name = username.field(),
                                                        .token_area = area,
                                                        .token_area_len = static_cast<std::uint32_t>(area.size()),
                                                        .mode_value = 0},
                                                       out);
        });
}

// The order of the checks decides which error is reported when several apply: size of the token
// data, too many approvals, empty token data, no approvals.
std::expected<marshaling::SecretHsmRequest, ApproveTokenRequestError> create_approve_token_request(
    std::uint32_t session_handle, std::span<const std::uint8_t> token_data, std::span<const std::uint8_t> approvals) {
    using Kind = ApproveTokenRequestErrorKind;
    log(LogLevel::trace, kQuorumLogTarget, "Creating approve token request packet");
    // Shared by the two token data checks, so a wrong size and empty data give the same error with
    // the same three numbers.
    const auto bad_size = [&] {
        return ApproveTokenRequestError(Kind::BadTokenDataSize,
                                        {core::Field::number(token_data.size()), core::Field::number(kQuorumTokenRecordSize),
                                         core::Field::number(kMaxTokenCount)});
    };
    // Whole records only: 600 bytes count as 2 approvals, and the request then takes just the
    // first 578 bytes so that count and data agree. Fewer than 289 bytes count as none and end in
    // NoApprovals.
    const std::size_t approval_count = approvals.size() / kApprovalRecordSize;
    if (token_data.size() % kQuorumTokenRecordSize != 0 || token_data.size() > kMaxTokenDataSize) {
        return std::unexpected(bad_size());
    }
    if (approval_count > kMaxTokenCount) return std::unexpected(ApproveTokenRequestError(Kind::TooManyApprovals));
    // Empty data passes the multiple-of-80 test, since 0 % 80 is 0, and needs a test of its own.
    if (token_data.empty()) return std::unexpected(bad_size());
    if (approval_count == 0) return std::unexpected(ApproveTokenRequestError(Kind::NoApprovals));

    // One 32-bit code per approval, matching the codes that process_approve_token_response reads
    // back.
    std::vector<std::uint8_t> status_area(approval_count * 4, 0);
    // The size limit above keeps this at 65535 or less, so the cast loses nothing.
    const auto token_count = static_cast<std::uint16_t>(token_data.size() / kQuorumTokenRecordSize);
    return mgmt::build_secret_wrapped<ApproveTokenRequestError>(
        kQuorumLogTarget, Kind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_approve_token_request(
                {.session_handle = session_handle,
                 .token_count = token_count,
                 .tokens = token_data,
                 .approval_count = static_cast<std::uint16_t>(approval_count),
                 .approvals = approvals.first(approval_count * kApprovalRecordSize),
                 .status_area = std::span<std::uint8_t>(status_area)},
                out);
        });
}

std::expected<marshaling::SecretHsmRequest, codec::CreateDeleteTokensRequestError> create_delete_tokens_request(
    std::uint32_t session_handle, DeleteTokensMode mode, std::optional<std::span<const std::uint8_t>> token_data) {
    using Kind = codec::CreateDeleteTokensRequestErrorKind;
    log(LogLevel::trace, kQuorumLogTarget, "Creating delete tokens request packet");
    // Missing token data skips this test and zero-length data passes it. With data present, 160
    // bytes pass and 100 are refused.
    if (token_data && token_data->size() % kQuorumTokenRecordSize != 0) {
        return std::unexpected(codec::CreateDeleteTokensRequestError(
            Kind::BadTokenDataSize,
            {core::Field::number(token_data->size()), core::Field::number(kQuorumTokenRecordSize)}));
    }
    const marshaling::OptionalRead data = token_data;
    return mgmt::build_secret_wrapped<codec::CreateDeleteTokensRequestError>(
        kQuorumLogTarget, Kind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_delete_tokens_request(
                {.session_handle = session_handle, .token_data = data, .delete_mode = delete_tokens_flag_word(mode)}, out);
        });
}

std::expected<marshaling::HsmRequest, ListTokensRequestError> create_list_tokens_request(std::uint32_t session_handle,
                                                                                         std::uint32_t begin_index) {
    log(LogLevel::trace, kQuorumLogTarget, "Creating list tokens request: session_handle={}, begin_index={}, buffer_size={}",
        session_handle, begin_index, kListTokensBufferSize);
    // Goes into the request by address, so it must outlive the build call. The number of tokens
    // found is taken from the answer's payload, not from this variable.
    std::uint32_t count = kListTokensInitialCount;
    return mgmt::build_wrapped<ListTokensRequestError>(
        kQuorumLogTarget, ListTokensRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_list_tokens_request({.session_handle = session_handle,
                                                          .begin_index = begin_index,
                                                          .buffer_size = kListTokensBufferSize,
                                                          .count_out = &count},
                                                         out);
        });
}

std::expected<marshaling::HsmRequest, codec::CreateGetTokenTimeoutRequestError> create_get_token_timeout_request(
    std::uint32_t session_handle) {
    log(LogLevel::trace, kQuorumLogTarget, "Creating get quorum token timeout request packet");
    // Both only give the request builder something to point at; the real limits are read from the
    // answer by process_get_token_timeout_response.
    std::uint32_t approval = 0;
    std::uint32_t operation = 0;
    return mgmt::build_wrapped<codec::CreateGetTokenTimeoutRequestError>(
        kQuorumLogTarget, codec::CreateGetTokenTimeoutRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_get_token_timeout_request(
                {.session_handle = session_handle, .approval_out = &approval, .operation_out = &operation}, out);
        });
}

std::expected<marshaling::HsmRequest, SetTokenTimeoutRequestError> create_set_token_timeout_request(
    std::uint32_t session_handle, std::uint64_t timeout_seconds, bool is_approval) {
    using Kind = SetTokenTimeoutRequestErrorKind;
    log(LogLevel::trace, kQuorumLogTarget, "Creating set token timeout request packet");
    // Compared at 64 bits, before the cast below: 4294967297 would otherwise shrink to 1 and be
    // accepted as a valid timeout.
    if (timeout_seconds > kMaxTimeoutSeconds) {
        return std::unexpected(mgmt::with_number<SetTokenTimeoutRequestError>(Kind::TimeoutTooLarge, timeout_seconds));
    }
    // The value is unsigned, so with a minimum of 1 this catches exactly zero.
    if (timeout_seconds < kMinTimeoutSeconds) {
        return std::unexpected(SetTokenTimeoutRequestError(
            Kind::InvalidTimeout, {core::Field::number(timeout_seconds), core::Field::number(kMinTimeoutSeconds)}));
    }
    const auto t = static_cast<std::uint32_t>(timeout_seconds);
    return mgmt::build_wrapped<SetTokenTimeoutRequestError>(
        kQuorumLogTarget, Kind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            // The limit that is not being set is sent as 0 and the selection names the one that
            // counts. For 600 seconds with is_approval false, the first field is 0, the second is
            // 600 and the selection is kTimeoutSelectOperation.
            return marshaling::build_set_token_timeout_request(
                {.session_handle = session_handle,
                 .first_timeout = is_approval ? t : 0,
                 .second_timeout = is_approval ? 0 : t,
                 .selection = is_approval ? marshaling::kTimeoutSelectApproval : marshaling::kTimeoutSelectOperation},
                out);
        });
}

std::expected<marshaling::HsmRequest, codec::CreateGetMValueRequestError> create_get_m_value_request(
    std::uint32_t session_handle, std::uint32_t service) {
    log(LogLevel::trace, kQuorumLogTarget, "Creating get M value request packet");
    return mgmt::build_wrapped<codec::CreateGetMValueRequestError>(
        kQuorumLogTarget, codec::CreateGetMValueRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_get_m_value_request({.session_handle = session_handle, .service = service}, out);
        });
}

std::expected<marshaling::HsmRequest, codec::CreateSetQuorumValueRequestError> create_set_m_value_request(
    std::uint32_t session_handle, std::uint32_t service, std::uint8_t m_value) {
    log(LogLevel::trace, kQuorumLogTarget, "Creating set quorum value request packet");
    return mgmt::build_wrapped<codec::CreateSetQuorumValueRequestError>(
        kQuorumLogTarget, codec::CreateSetQuorumValueRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_set_m_value_request(
                {.session_handle = session_handle, .service = service, .m_value = m_value}, out);
        });
}

// ---------------------------------------------------------------- answers

std::expected<secret_alloc::SecretVec, core::FirmwareError> process_get_token_response(
    marshaling::SecretHsmResponse response) {
    if (auto ok = process_named_status_response(response, "get quorum token"); !ok) {
        return std::unexpected(ok.error());
    }
    // Exactly 16 + 80 = 96 bytes; a longer payload is refused just like a shorter one.
    const std::size_t expected = marshaling::kResponseHeaderSize + kQuorumTokenRecordSize;
    if (response.payload.size() != expected) {
        log(LogLevel::err, kQuorumLogTarget,
            "Bad payload length when attempting to deserialize token data, expected: {}, found {}",
            kQuorumTokenRecordSize, response.payload.size() - marshaling::kResponseHeaderSize);
        return std::unexpected(processing_failure());
    }
    // Only the part behind the header is copied, so the caller gets the bare 80-byte record.
    return secret_alloc::SecretVec::copy_of(response.payload.as_slice().subspan(marshaling::kResponseHeaderSize));
}

std::expected<ApproveTokensResult, core::FirmwareError> process_approve_token_response(marshaling::HsmResponse response,
                                                                                      std::size_t approvals_sent) {
    // Mapped first but judged only after the opcode, so an answer to some other command is
    // reported as a processing failure whatever its status says.
    auto status = core::map_firmware_error(response.header.status);
    if (response.header.opcode != kApproveTokenOpcode) {
        return std::unexpected(unexpected_opcode(kApproveTokenOpcode, response.header.opcode));
    }
    // QuorumFailed goes on to the body, because the counts and the code of each approval show the
    // caller what was accepted and what was not.
    if (!status && status.error().kind() != core::FirmwareErrorKind::QuorumFailed) {
        return std::unexpected(status.error());
    }
    // Makes sure the header and both counts are there, which the unchecked value() calls below
    // depend on.
    if (response.payload.size() < kApproveHead) return std::unexpected(processing_failure());
    utils::ByteCursor cursor(response.payload);
    const auto header = marshaling::read_response_header(cursor).value();
    ApproveTokensResult result;
    result.required_approvals = cursor.read_u32_be().value();
    result.accepted_approvals = cursor.read_u32_be().value();
    // Dividing the remaining bytes avoids a product that could overflow for a huge approvals_sent.
    // Three approvals need 12 bytes; with 11 left the quotient is 2 and the answer is refused.
    if (cursor.remaining() / 4 < approvals_sent) return std::unexpected(processing_failure());
    result.approval_results.reserve(approvals_sent);
    // Codes are stored by position, so entry i belongs to the i-th approval sent. A failed
    // approval stays in its slot as an error and does not fail the whole call.
    for (std::size_t i = 0; i < approvals_sent; ++i) {
        result.approval_results.push_back(core::map_firmware_error(cursor.read_u32_be().value()));
    }
    // A failure here discards the results gathered above.
    if (auto ok = log_operation_success(header, "approve tokens"); !ok) return std::unexpected(ok.error());
    return result;
}

std::expected<void, core::FirmwareError> process_delete_tokens_response(marshaling::HsmResponse response) {
    return process_named_status_response(response, "delete tokens");
}

// Has two ways through the body. With a success status every announced entry must parse, or the
// whole call fails; with a result-size status the entries read before the first failure are kept,
// provided the header's inner code agrees.
std::expected<std::vector<ListedToken>, core::FirmwareError> process_list_tokens_response(
    marshaling::HsmResponse response) {
    const auto status = core::map_firmware_error(response.header.status);
    if (response.header.opcode != kListTokensOpcode) {
        return std::unexpected(unexpected_opcode(kListTokensOpcode, response.header.opcode));
    }
    // Kind and code must both match; an InvalidLength error with another code is returned as an
    // ordinary failure.
    const auto is_result_size = [](const core::FirmwareError& e) {
        return e.kind() == core::FirmwareErrorKind::InvalidLength && e.code() == marshaling::rc::kResponseBufferTooSmall;
    };
    if (!status && !is_result_size(status.error())) return std::unexpected(status.error());

    utils::ByteCursor cursor(response.payload);
    const auto header = marshaling::read_response_header(cursor);
    if (!header) return std::unexpected(mgmt::decoding_failure(header.error()));
    const auto count = cursor.read_u32_be();
    if (!count) return std::unexpected(mgmt::decoding_failure(count.error()));

    // Not reserved from the count in the answer, so the list grows only as entries are really
    // read, however large that count is.
    std::vector<ListedToken> tokens;
    if (status) {
        for (std::uint32_t i = 0; i < *count; ++i) {
            auto entry = read_listed_token(cursor);
            if (!entry) return std::unexpected(mgmt::decoding_failure(entry.error()));
            tokens.push_back(std::move(*entry));
        }
        if (auto ok = log_operation_success(*header, "list tokens"); !ok) return std::unexpected(ok.error());
        log(LogLevel::trace, kQuorumLogTarget, "Successfully parsed {} tokens from response", tokens.size());
        return tokens;
    }

    // The answer did not fit: keep the entries that arrived whole.
    log(LogLevel::trace, kQuorumLogTarget, "Buffer size error detected, using partial token read");
    // The count is only an upper bound here. If it says 30 and the 13th entry is cut off, 12
    // tokens are returned. Any conversion error ends the loop, not just a lack of bytes, because
    // the start of the next entry is then unknown.
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto entry = read_listed_token(cursor);
        if (!entry) {
            log(LogLevel::trace, kQuorumLogTarget,
                "Hit truncated token after reading {} tokens with the following conversion error: {}", tokens.size(),
                entry.error().display());
            break;
        }
        tokens.push_back(std::move(*entry));
    }
    // The inner code must report the result-size condition too. If it says success, the outer
    // error is returned; if it holds a different error, that one is returned and the tokens are
    // dropped.
    const auto inner = core::map_firmware_error(header->ulResponseCode);
    if (inner) return std::unexpected(status.error());
    if (!is_result_size(inner.error())) return std::unexpected(inner.error());
    log(LogLevel::trace, kQuorumLogTarget, "Successfully parsed {} tokens from response", tokens.size());
    return tokens;
}

// The answer holds two 32-bit values behind the header, approval first and then operation.
// Swapping the two reads would swap the limits without any error.
std::expected<TokenTimeouts, core::FirmwareError> process_get_token_timeout_response(marshaling::HsmResponse response) {
    if (auto ok = process_named_status_response(response, "get quorum token timeout"); !ok) {
        return std::unexpected(ok.error());
    }
    // Starts at the beginning of the payload, so the header is read only to move past it; its
    // contents are not needed.
    utils::ByteCursor cursor(response.payload);
    (void)marshaling::read_response_header(cursor);
    const auto approval = cursor.read_u32_be();
    if (!approval) return std::unexpected(mgmt::decoding_failure(approval.error()));
    const auto operation = cursor.read_u32_be();
    if (!operation) return std::unexpected(mgmt::decoding_failure(operation.error()));
    return TokenTimeouts{*approval, *operation};
}

std::expected<void, core::FirmwareError> process_set_token_timeout_response(marshaling::HsmResponse response) {
    return process_named_status_response(response, "set quorum token timeout");
}

std::expected<std::uint8_t, core::FirmwareError> process_get_m_value_response(marshaling::HsmResponse response) {
    if (auto ok = process_named_status_response(response, "get m value"); !ok) return std::unexpected(ok.error());
    utils::ByteCursor cursor(response.payload);
    const auto header = marshaling::read_response_header(cursor).value();
    // M arrives in the header itself, in the total-size field, so no body is read. A value of 3 is
    // returned as 3, while 256 does not fit in a byte and becomes a decoding failure instead of
    // being cut to 0.
    const auto m = utils::checked_int_cast<std::uint8_t>(header.ulTotalSize);
    if (!m) return std::unexpected(mgmt::decoding_failure(m.error()));
    return *m;
}

// Reports only success or failure; the new M is not taken from the answer.
std::expected<void, core::FirmwareError> process_set_m_value_response(marshaling::HsmResponse response) {
    return process_named_status_response(response, "set quorum value");
}

}  // namespace velmora::codec
