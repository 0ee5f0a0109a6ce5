/*
 * Builds request packets for the object commands and turns their answers into typed results or
 * errors. A create function checks what must fit a narrower field, then hands a lambda around a
 * marshaling builder to a shared helper, which maps a builder failure to that command's own error
 * type. The matching process function judges the status in the message header, then checks the
 * payload size before reading big-endian fields at fixed offsets; several answers carry a second
 * response code inside the payload that must pass too. No state is kept between calls, so a caller
 * passes again whatever limit an answer depends on. The persistent-key mitigation pair at the end
 * stands apart: it fills its header by hand and uses little-endian values.
 */
#include "codec/object_commands.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "codec/command_support.hpp"
#include "core/error_payload.hpp"
#include "marshaling/byte_order.hpp"
#include "marshaling/request_builder.hpp"
#include "marshaling/requests/key_import_requests.hpp"
#include "marshaling/requests/object_requests.hpp"
#include "marshaling/requests/object_search_requests.hpp"
#include "marshaling/requests/tombstone_random_requests.hpp"
#include "platform/log.hpp"
#include "utils/conversion.hpp"
#include "utils/element.hpp"
#include "utils/format.hpp"

namespace velmora::codec {

namespace {

using marshaling::FfiApiCallError;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using platform::LogLevel;
using FK = core::FirmwareErrorKind;

constexpr std::string_view kObjectLogTarget = "velmora_codec::object";
// Layout of a search answer: the 16-byte response header, a u32 count at offset 16, four bytes
// that are skipped, then the handles from offset 24.
constexpr std::size_t kFindRecordSize = 24;
// Response code at offset 0, blob length at offset 16, and the masked blob itself from offset 20.
constexpr std::size_t kExtractRecordSize = 20;
// One past the highest offset read, which is 68. A single size check against it covers the fixed
// reads: eight u32 entries at 20 to 51, the owner at 52, seven u16 users at 54 to 67 and the byte
// at 68.
constexpr std::size_t kKeyInfoRecordEnd = 69;
constexpr std::uint32_t kKeyInfoKind = 2;
constexpr std::uint8_t kSha256HashKind = 3;

// Shared by two of the tables below so their wording cannot drift apart, and undefined again once
// the tables are complete.
#define VELMORA_UNHANDLED_RC "Unhandled return code received from ark1_api. Code: {:08X?}."

namespace share_key {
using Kind = ShareKeyRequestErrorKind;
// Each table has its own namespace because the names Kind and kRows repeat. The static_assert
// after it turns a table that rows_in_order rejects into a build failure, so a new row has to go
// in its proper place and not simply at the end.
constexpr core::Row kRows[] = {
    VELMORA_ROW(InternalError, "Failed to create key share/unshare request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidUserCount,
                "No user(s) to share or unshare the key were specified. At least one user must be specified.", No, No),
    VELMORA_ROW(TypeConversionTou8, "UX000: Failed to convert {} to u8", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace share_key

namespace find_all_keys {
using Kind = FindAllKeysRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, VELMORA_UNHANDLED_RC, Yes, No),
    VELMORA_ROW(InternalError, "Failed to create FindObjects request. Error: {}", Payload, Payload),
    VELMORA_ROW(TypeConversionTou32, "UX000: Failed to convert {} to u32", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace find_all_keys

namespace insert_masked {
using Kind = InsertMaskedObjectRequestErrorKind;
// InvalidObjectDataSize has three placeholders, which insert_masked_request fills in this order:
// the blob size, 0 and 4294967295.
constexpr core::Row kRows[] = {
    VELMORA_ROW(FfiUnhandledRc, VELMORA_UNHANDLED_RC, Yes, No),
    VELMORA_ROW(InvalidObjectDataSize, "Object Data Len {} not in range {}-{}", Yes, No),
    VELMORA_ROW(InternalError, "Failed to create ExtractMaskedObject request. Error: {}", Payload, Payload),
};
static_assert(core::rows_in_order(kRows));
}  // namespace insert_masked

#undef VELMORA_UNHANDLED_RC

// A builder's outcome; a failure becomes `unhandled` (its code) or `internal` (the whole error).
template <class E, class Request>
std::expected<Request, E> object_request_outcome(std::expected<Request, FfiApiCallError> r, typename E::Kind internal,
                                  std::optional<typename E::Kind> unhandled, bool log) {
    // The request is moved out, not copied. Request is a template parameter so that the plain and
    // the secret request types go through the same error mapping.
    if (r) return std::move(*r);
    // Logging and the code lookup on the next line both read the error, so they have to come
    // before it is moved into the result at the end.
    if (log) support::log_ffi_error(kObjectLogTarget, r.error());
    // Only a caller that names an `unhandled` kind gets the bare return code. With nullopt, as for
    // sharing or key information, the same failure falls through to `internal` and keeps the whole
    // error as its cause.
    if (unhandled && support::is_unhandled_rc(r.error())) return std::unexpected(E(*unhandled, core::payload(r.error().code())));
    return std::unexpected(E(internal, {core::Field::cause(std::move(r.error()))}));
}

// E occurs only through its nested Kind, which cannot be deduced, so a caller must name it, while
// F comes from the lambda. The lambdas passed in capture the caller's parameters and locals by
// reference, so `call` must not be kept beyond this function's return.
template <class E, marshaling::BuilderCall F>
std::expected<HsmRequest, E> build_object_request(F&& call, typename E::Kind internal, std::optional<typename E::Kind> unhandled,
                                   bool log) {
    return object_request_outcome<E>(marshaling::invoke_request_builder(std::forward<F>(call)), internal, unhandled, log);
}

// The same in secret memory, for a search template that may carry key material.
template <class E, marshaling::BuilderCall F>
std::expected<marshaling::SecretHsmRequest, E> build_secret_object_request(F&& call, typename E::Kind internal,
                                                            std::optional<typename E::Kind> unhandled, bool log) {
    return object_request_outcome<E>(marshaling::invoke_secret_request_builder(std::forward<F>(call)), internal, unhandled, log);
}

using detail::processing_error;

core::FirmwareError decoding(const utils::ConversionError& e) { return core::firmware_error_from_decoding(e); }

// Success, or the RET_RESULT_SIZE mapping that searches read as a full answer.
bool is_ok_or_result_size(const std::expected<void, core::FirmwareError>& r) {
    // The searches apply this twice, once to the status in the message header and once to the
    // response code inside the payload. Both have to let InvalidLength through, or a full answer
    // would be lost at the second check.
    return r.has_value() || r.error().kind() == FK::InvalidLength;
}

// A simple error the key-information reader reports inside "Found an unexpected value".
class InvalidUserCount final : public core::VelmoraInnerError {
public:
    // The numbers are fixed text because the class is created only where the user count was found
    // to be 0.
    [[nodiscard]] std::string display() const override {
        return "Invalid user count: 0. Minimum user count is: 1.";
    }
    [[nodiscard]] std::string debug() const override { return "InvalidUserCount(0, 1)"; }
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return true; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    // Gives the caller a separate heap copy, which is how box_inner and similar owners keep an
    // error after its source is gone.
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<InvalidUserCount>(*this);
    }
};

// `e` must not be null, since it is dereferenced at once. The clone gives the box its own object,
// so the result does not depend on how long the template error lives.
core::InnerErrorBox box_inner(const core::VelmoraInnerError* e) {
    return core::InnerErrorBox(e->clone());
}

// Translates a failure to encode the search template into the error of the find command. Cases
// with a matching kind keep their attribute text and inner cause; whatever leaves the switch
// through a break is wrapped whole as InternalError.
CreateFindObjectsRequestError find_objects_template_error(const TemplateBufferError& e) {
    using K = codec::CreateFindObjectsRequestErrorKind;
    using MK = marshaling::MarshalingErrorKind;
    switch (e.kind()) {
        case TemplateBufferErrorKind::AttributesToBuffer: {
            const auto* t = e.payload_as<TemplateError>();
            // Both the payload cast and the inner error can yield null. An InvalidAttribute
            // without an inner error has no cause to box, so it ends as InternalError below.
            if (t != nullptr && t->kind() == MK::InvalidAttribute && t->inner() != nullptr) {
                return CreateFindObjectsRequestError(
                    K::InvalidAttribute, {core::Field::cause(box_inner(t->inner())), core::Field::text(t->text())});
            }
            if (t != nullptr && t->kind() == MK::UnsupportedAttribute) {
                return CreateFindObjectsRequestError(K::UnsupportedAttribute, {core::Field::text(t->text())});
            }
            // Reached by other marshaling kinds and by a payload that is not a TemplateError.
            break;
        }
        case TemplateBufferErrorKind::SubTemplateToBuffer: {
            const auto& f = e.fields();
            // The order of the fields is turned round here: the source holds the text field first
            // and the error second, while the find error wants the cause first.
            return CreateFindObjectsRequestError(K::InvalidSubTemplate,
                                                 {core::Field::cause(box_inner(f[1].error())), f[0]});
        }
        case TemplateBufferErrorKind::AttributeRequest: break;
    }
    // The complete template error becomes the cause, so its kind and fields remain available to
    // whoever prints the internal error.
    return CreateFindObjectsRequestError(K::InternalError, {core::Field::cause(core::InnerErrorBox(e))});
}

}  // namespace

// The tables have static storage, so the returned spans stay valid for the whole run of the
// program.
std::span<const core::Row> ShareKeyRequestError::table() noexcept { return share_key::kRows; }
std::span<const core::Row> FindAllKeysRequestError::table() noexcept { return find_all_keys::kRows; }
std::span<const core::Row> InsertMaskedObjectRequestError::table() noexcept { return insert_masked::kRows; }

// ---------------------------------------------------------------- delete and tombstone

std::expected<HsmRequest, CreateDeleteObjectRequestError> create_delete_object_request(std::uint32_t session_handle,
                                                                                       std::uint64_t object_handle) {
    using K = codec::CreateDeleteObjectRequestErrorKind;
    platform::log(LogLevel::trace, kObjectLogTarget, "Creating delete object request packet");
    return build_object_request<CreateDeleteObjectRequestError>(
        [&](marshaling::AssembledRequest& r) {
            return marshaling::build_delete_object_request({.session_handle = session_handle, .handle = object_handle}, r);
        },
        K::InternalError, K::FfiUnhandledRc, true);
}

// The header status alone decides the outcome; the payload is not read.
std::expected<void, core::FirmwareError> process_delete_object_response(HsmResponse response) {
    auto r = core::map_firmware_error(response.header.status);
    if (r) platform::log(LogLevel::trace, kObjectLogTarget, "Delete object successful");
    return r;
}

std::expected<HsmRequest, TombstoneObjectRequestError> create_tombstone_object_request(std::uint32_t session_handle,
                                                                                       std::uint64_t object_handle) {
    using K = TombstoneObjectRequestErrorKind;
    platform::log(LogLevel::trace, kObjectLogTarget, "Creating tombstone object request packet");
    return build_object_request<TombstoneObjectRequestError>(
        [&](marshaling::AssembledRequest& r) {
            return marshaling::build_tombstone_object_request(
                {.session_handle = session_handle, .key_handle = object_handle}, r);
        },
        K::InternalError, K::FfiUnhandledRc, true);
}

std::expected<void, core::FirmwareError> process_tombstone_object_response(HsmResponse response) {
    platform::log(LogLevel::trace, kObjectLogTarget, "Processing delete object response");
    return core::map_firmware_error(response.header.status);
}

// ---------------------------------------------------------------- key information and sharing

std::expected<HsmRequest, GetKeyInfoRequestError> create_get_key_info_request(std::uint32_t session_handle,
                                                                              std::uint64_t key_handle) {
    platform::log(LogLevel::trace, kObjectLogTarget, "Creating get key object info request packet");
    // With no unhandled kind and logging off, a builder failure always comes back as InternalError
    // and leaves no log line from this helper.
    return build_object_request<GetKeyInfoRequestError>(
        [&](marshaling::AssembledRequest& r) {
            return marshaling::build_get_key_info_request(
                {.session_handle = session_handle, .handle = key_handle, .field_b = kKeyInfoKind}, r);
        },
        codec::KeyInfoRequestErrorKind::InternalError, std::nullopt, false);
}

// Checks the status, then the size, then the user count, and only then fills the result, so a
// caller never sees a partly read record.
std::expected<KeyObjectInfo, core::FirmwareError> process_get_key_info_response(HsmResponse response) {
    if (auto named = process_named_status_response(response, "get key info"); !named) {
        return std::unexpected(std::move(named.error()));
    }
    const std::span<const std::uint8_t> p(response.payload);
    // After this check the reads below need no bounds tests of their own, because both loops are
    // capped to the slots inside the 69 bytes.
    if (p.size() < kKeyInfoRecordEnd) return std::unexpected(decoding(utils::ConversionError::undersized_slice()));
    const std::uint8_t entry_count = p[16];
    // One byte holds two values: the high nibble counts the users, owner included, and the low
    // nibble is returned as info_nibble. For example 0x32 means three users, the owner and two
    // others, with a nibble of 2.
    const std::uint8_t users_byte = p[17];
    const std::uint8_t user_count = users_byte >> 4;
    // Zero has to be refused before the loop over shared users. There user_count - 1 would be -1,
    // which becomes a huge value as std::size_t, and the cap would then make the loop read all
    // seven slots as if they were filled.
    if (user_count == 0) {
        return std::unexpected(
            decoding(utils::ConversionError::unexpected_value(core::InnerErrorBox(InvalidUserCount{}))));
    }
    KeyObjectInfo info;
    // The count byte can say up to 255, but the record has room for eight entries. A larger count
    // is cut to 8 without an error, since a ninth entry would start at offset 52, where the owner
    // is stored.
    for (std::size_t i = 0; i < std::min<std::size_t>(entry_count, 8); ++i) {
        info.entries.push_back(marshaling::get_be<std::uint32_t>(p, 20 + 4 * i));
    }
    info.owner = marshaling::get_be<std::uint16_t>(p, 52);
    // The owner is counted but stored separately, hence the minus one. A count of 3 reads offsets
    // 54 and 56; the largest nibble, 15, would give 14 and is cut to 7, whose last slot ends at
    // offset 67.
    for (std::size_t i = 0; i < std::min<std::size_t>(user_count - 1, 7); ++i) {
        info.shared_users.push_back(marshaling::get_be<std::uint16_t>(p, 54 + 2 * i));
    }
    info.info_nibble = users_byte & 0x0F;
    info.info_byte = p[68];
    return info;
}

std::expected<HsmRequest, ShareKeyRequestError> create_share_key_request(std::uint32_t session_handle,
                                                                         std::uint64_t key_handle,
                                                                         std::vector<std::uint16_t> user_ids,
                                                                         bool unshare) {
    using K = ShareKeyRequestErrorKind;
    platform::log(LogLevel::trace, kObjectLogTarget, "Creating {} key request packet", unshare ? "unshare" : "share");
    // Refused before the builder runs, so an empty list gets its own message and not a general
    // internal error.
    if (user_ids.empty()) return std::unexpected(ShareKeyRequestError(K::InvalidUserCount));
    // 255 users pass; 256 fail with TypeConversionTou8, which carries the count for the message.
    if (user_ids.size() > std::numeric_limits<std::uint8_t>::max()) {
        return std::unexpected(ShareKeyRequestError(K::TypeConversionTou8, core::payload(user_ids.size())));
    }
    return build_object_request<ShareKeyRequestError>(
        [&](marshaling::AssembledRequest& r) {
            // The flag is the inverse of the parameter: 1 shares and 0 takes the share back. The
            // user list is passed as a view of the by-value parameter, which lives until this
            // function returns.
            return marshaling::build_share_key_request({.session_handle = session_handle,
                                                        .handle = key_handle,
                                                        .share = static_cast<std::uint8_t>(unshare ? 0 : 1),
                                                        .user_ids = std::span<const std::uint16_t>(user_ids)},
                                                       r);
        },
        K::InternalError, std::nullopt, false);
}

std::expected<void, core::FirmwareError> process_share_key_response(HsmResponse response) {
    return process_named_status_response(response, "share key");
}

// ---------------------------------------------------------------- search

std::expected<marshaling::SecretHsmRequest, CreateFindObjectsRequestError> create_find_objects_request(
    std::uint32_t session_handle, std::uint32_t start_index, std::vector<core::Attribute> attributes,
    SubTemplateMap sub_templates, std::optional<std::uint64_t> max_handles) {
    using K = codec::CreateFindObjectsRequestErrorKind;
    // Both containers are moved into the encoder and must not be used after this line.
    auto tmpl = encode_key_template_with_sub_templates(std::move(attributes), std::move(sub_templates), std::nullopt);
    if (!tmpl) return std::unexpected(find_objects_template_error(tmpl.error()));
    // The size is checked here so that a template too long for a u32 is reported with its true
    // length.
    if (tmpl->bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CreateFindObjectsRequestError(K::TypeConversionTou32, core::payload(tmpl->bytes.size())));
    }
    const std::uint64_t max = max_handles.value_or(kDefaultFindObjectsMax);
    // The limit arrives as 64 bits and is refused when it does not fit. A plain cast would turn
    // 4294967296 into 0 and ask for no handles at all.
    if (max > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CreateFindObjectsRequestError(K::TypeConversionTou32, core::payload(max)));
    }
    const auto count = static_cast<std::uint32_t>(max);
    // The builder only gets a view of the encoded template, so `tmpl` has to stay alive until the
    // request is built.
    return build_secret_object_request<CreateFindObjectsRequestError>(
        [&](marshaling::AssembledRequest& r) {
            return marshaling::build_find_objects_request({.session_handle = session_handle,
                                                           .node_value = 0,
                                                           .start_value = start_index,
                                                           .search_template = tmpl->bytes.as_slice(),
                                                           .handle_count = count},
                                                          r);
        },
        K::InternalError, K::FfiUnhandledRc, true);
}

std::expected<std::vector<std::uint64_t>, core::FirmwareError> process_find_objects_response(HsmResponse response,
                                                                                             std::uint64_t max_handles) {
    const auto status = core::map_firmware_error(response.header.status);
    // InvalidLength is let through because the payload then still holds handles to return.
    if (!is_ok_or_result_size(status)) return std::unexpected(status.error());
    const std::span<const std::uint8_t> p(response.payload);
    // Covers the header and the count, and keeps the subtraction for `available` below from
    // wrapping.
    if (p.size() < kFindRecordSize) {
        platform::log(LogLevel::err, kObjectLogTarget, "Expect response of find objects to be at least {} bytes",
                      kFindRecordSize);
        return std::unexpected(processing_error());
    }
    utils::ByteCursor cursor(p);
    const auto header = marshaling::read_response_header(cursor);
    const std::uint32_t found = marshaling::get_be<std::uint32_t>(p, 16);
    platform::log(LogLevel::trace, kObjectLogTarget, "Found HSM {} handles", found);
    // The device may report more handles than the caller has room for, so the smaller number wins:
    // with 100 found and a limit of 40, 40 are read. Passing a smaller max_handles than was
    // requested simply shortens the list.
    const std::uint64_t n = std::min<std::uint64_t>(found, max_handles);
    platform::log(LogLevel::trace, kObjectLogTarget, "Found Payload {} handles", n);
    const std::size_t available = p.size() - kFindRecordSize;
    // Integer division ignores a partial handle at the end: 30 available bytes hold three handles,
    // so n = 4 is refused. Testing before the reserve below also keeps an untrue count from
    // causing a large allocation.
    if (n > available / 8) {
        platform::log(LogLevel::err, kObjectLogTarget, "Expected {} bytes of data. Found {}", n * 8, available);
        return std::unexpected(processing_error());
    }
    std::vector<std::uint64_t> handles;
    handles.reserve(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < n; ++i) handles.push_back(marshaling::get_be<std::uint64_t>(p, kFindRecordSize + 8 * i));
    // The answer's own response code decides as for find all keys: a failure is an error.
    const auto code = log_operation_success(*header, "find objects");
    // Checked after the handles are read, so a payload too short for its count is reported as a
    // processing error even when this code is a failure too. On failure the collected handles are
    // dropped.
    if (!is_ok_or_result_size(code)) return std::unexpected(code.error());
    return handles;
}

std::expected<HsmRequest, FindAllKeysRequestError> create_find_all_keys_request(std::uint32_t session_handle,
                                                                                std::uint32_t start_index) {
    using K = FindAllKeysRequestErrorKind;
    // A named, non-const variable is needed because the builder takes the count by pointer.
    std::uint32_t count = static_cast<std::uint32_t>(kFindAllKeysEntries);
    return build_object_request<FindAllKeysRequestError>(
        [&](marshaling::AssembledRequest& r) {
            return marshaling::build_find_all_keys_request({.session_handle = session_handle,
                                                            .opcode = marshaling::kOpFindAllKeys,
                                                            .start_value = start_index,
                                                            .second_value = 0,
                                                            .count = &count},
                                                           r);
        },
        K::InternalError, K::FfiUnhandledRc, true);
}

std::expected<std::vector<std::uint64_t>, core::FirmwareError> process_find_all_keys_response(HsmResponse response) {
    const auto status = core::map_firmware_error(response.header.status);
    if (!status) {
        // Any status other than InvalidLength ends the call; InvalidLength is only logged, and the
        // table in the payload is still read.
        if (status.error().kind() != FK::InvalidLength) return std::unexpected(status.error());
        platform::log(LogLevel::debug, kObjectLogTarget, "Header response returned invalid length error of {}",
                      response.header.status);
    }
    if (response.payload.size() < kFindRecordSize) {
        platform::log(LogLevel::err, kObjectLogTarget, "Expect response of find objects to be at least {} bytes",
                      kFindRecordSize);
        return std::unexpected(processing_error());
    }
    utils::ByteCursor cursor(response.payload);
    const auto header = marshaling::read_response_header(cursor);
    // Used for the log line only. The returned list comes from the table itself, so a count that
    // disagrees with it changes nothing.
    const auto found = cursor.read_u32_be();
    platform::log(LogLevel::debug, kObjectLogTarget, "Found HSM {} handles", found.value_or(0));
    (void)cursor.read_bytes(4);
    // The cursor now stands at offset 24. The whole fixed-size table must be present however few
    // keys exist, so a shorter payload is a decoding error and not a shorter list.
    auto entries = cursor.read_bytes(kFindAllKeysEntries * marshaling::kFindAllKeysEntrySize);
    if (!entries) return std::unexpected(decoding(entries.error()));
    std::vector<std::uint64_t> handles;
    // Visits every slot because used ones need not be next to each other. A zero handle marks an
    // unused slot and is skipped; the rest keep their table order.
    for (std::size_t i = 0; i < kFindAllKeysEntries; ++i) {
        // Only the first eight bytes of an entry are read; the entry size serves as the stride
        // from one handle to the next.
        const auto h = marshaling::get_be<std::uint64_t>(*entries, i * marshaling::kFindAllKeysEntrySize);
        if (h != 0) handles.push_back(h);
    }
    const auto code = log_operation_success(*header, "find all keys");
    // As in the other search, the inner response code is judged last, and InvalidLength counts as
    // success.
    if (!is_ok_or_result_size(code)) return std::unexpected(code.error());
    return handles;
}

// ---------------------------------------------------------------- public key, key hash

std::expected<HsmRequest, ExportPublicKeyRequestError> create_export_public_key_request(std::uint64_t key_handle,
                                                                                        std::uint32_t session_handle) {
    platform::log(LogLevel::trace, kObjectLogTarget, "Creating export public key request packet");
    // The builder wants a u32 length, so the constant for the key area is narrowed once here.
    const auto area = static_cast<std::uint32_t>(kExportPublicKeyArea);
    return build_object_request<ExportPublicKeyRequestError>(
        [&](marshaling::AssembledRequest& r) {
            return marshaling::build_export_public_key_request(
                {.session_handle = session_handle, .handle = key_handle, .with_key_area = true, .key_length = area}, r);
        },
        codec::ExportPublicKeyRequestErrorKind::InternalError, std::nullopt, false);
}

// Keeps two kinds of failure apart: Firmware for a bad status in the message header or in the
// payload's own header, and ResponseMalformed when the sizes do not add up.
std::expected<Bytes, ExportPublicKeyResponseError> process_export_public_key_response(HsmResponse response) {
    using K = codec::ExportPublicKeyResponseErrorKind;
    auto firmware = [](core::FirmwareError e) { return ExportPublicKeyResponseError(K::Firmware, core::payload(e)); };
    auto malformed = [](std::string t) { return ExportPublicKeyResponseError(K::ResponseMalformed, core::payload(t)); };
    if (auto s = core::map_firmware_error(response.header.status); !s) return std::unexpected(firmware(s.error()));
    const std::span<const std::uint8_t> p(response.payload);
    // Ensures that the header can be read before it is dereferenced and that p.size() - 16 cannot
    // wrap further down.
    if (p.size() < marshaling::kResponseHeaderSize) {
        return std::unexpected(
            malformed(fmt::format("IE000: Expected at least {} bytes, but only received {}.", 16, p.size())));
    }
    utils::ByteCursor cursor(p);
    const auto header = marshaling::read_response_header(cursor);
    // Comes before the length check, so a refused export is reported as the firmware error and not
    // as a malformed answer.
    if (auto c = core::map_firmware_error(header->ulResponseCode); !c) return std::unexpected(firmware(c.error()));
    platform::log(LogLevel::trace, kObjectLogTarget, "Successfully verified export response packet. Payload length: {}",
                  p.size());
    const std::size_t size = header->ulBufferSize;
    // The reported size counts only the bytes after the header. A payload of 100 bytes accepts a
    // size of up to 84; 85 is malformed.
    if (p.size() - 16 < size) {
        return std::unexpected(malformed(fmt::format(
            "IE000: HSM reported the response was {} bytes, but the response was only {} bytes long.", size,
            p.size() - 16)));
    }
    // Copies exactly the reported size, so spare bytes behind the key are left out.
    return Bytes(p.begin() + 16, p.begin() + 16 + static_cast<std::ptrdiff_t>(size));
}

std::expected<HsmRequest, CreateGetSingleKeyHashRequestError> create_get_single_key_hash_request(
    std::uint32_t session_handle, std::uint64_t key_handle) {
    using K = codec::CreateGetSingleKeyHashRequestErrorKind;
    return build_object_request<CreateGetSingleKeyHashRequestError>(
        [&](marshaling::AssembledRequest& r) {
            return marshaling::build_get_single_key_hash_request({.session_handle = session_handle,
                                                                  .handle = key_handle,
                                                                  .hash_kind = kSha256HashKind,
                                                                  .with_digest_area = true},
                                                                 r);
        },
        K::InternalError, K::FfiUnhandledRc, true);
}

std::expected<std::array<std::uint8_t, kKeyHashLength>, core::FirmwareError> process_get_single_key_hash_response(
    HsmResponse response) {
    if (auto s = core::map_firmware_error(response.header.status); !s) return std::unexpected(s.error());
    // The reads below dereference the header without a test and rely on these 16 bytes being
    // there.
    if (response.payload.size() < marshaling::kResponseHeaderSize) {
        platform::log(LogLevel::err, kObjectLogTarget, "Expect response of get single key hash to be at least {} bytes", 16);
        platform::log(LogLevel::trace, kObjectLogTarget, "Received the following payload length: {}",
                      response.payload.size());
        return std::unexpected(processing_error());
    }
    utils::ByteCursor cursor(response.payload);
    const auto header = marshaling::read_response_header(cursor);
    // The cursor has just passed the header, so the hash is taken from offset 16. A payload that
    // ends early is a decoding error, and that is returned before the response code is looked at.
    const auto hash = cursor.read_bytes(kKeyHashLength);
    if (!hash) return std::unexpected(decoding(hash.error()));
    // Stricter than the searches: InvalidLength is an error here, because a hash has one fixed
    // length and cannot be partly returned.
    if (auto c = log_operation_success(*header, "get single key hash"); !c) return std::unexpected(c.error());
    std::array<std::uint8_t, kKeyHashLength> out{};
    // The span holds exactly kKeyHashLength bytes, the size of `out`, so the copy neither overruns
    // nor leaves a gap.
    std::copy(hash->begin(), hash->end(), out.begin());
    return out;
}

// ---------------------------------------------------------------- masked objects

namespace {

// Common part of the insert variants, which differ only in opcode and flag. The blob is a view and
// must stay valid until the request is built.
std::expected<HsmRequest, InsertMaskedObjectRequestError> insert_masked_request(std::uint32_t session_handle,
                                                                        std::uint16_t opcode, std::uint64_t handle,
                                                                        std::span<const std::uint8_t> blob,
                                                                        std::uint32_t c_flag) {
    using K = InsertMaskedObjectRequestErrorKind;
    // Only the upper bound is tested. An empty blob lies inside the reported range, 0 to
    // 4294967295, and goes on to the builder.
    if (blob.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(InsertMaskedObjectRequestError(
            K::InvalidObjectDataSize, core::payload(blob.size(), 0u, std::numeric_limits<std::uint32_t>::max())));
    }
    return build_object_request<InsertMaskedObjectRequestError>(
        [&](marshaling::AssembledRequest& r) {
            return marshaling::build_insert_masked_object_request({.session_handle = session_handle,
                                                                   .opcode = opcode,
                                                                   .object_id = handle,
                                                                   .masked_data = blob,
                                                                   .user_flag = c_flag},
                                                                  r);
        },
        K::InternalError, K::FfiUnhandledRc, true);
}

}  // namespace

std::expected<HsmRequest, InsertMaskedObjectRequestError> create_insert_masked_object_request(
    std::uint32_t session_handle, std::uint64_t object_handle, std::span<const std::uint8_t> masked_blob, bool user) {
    // `user` chooses the opcode only; the flag is 1 either way.
    return insert_masked_request(session_handle, user ? marshaling::kOpInsertMaskedUser : marshaling::kOpInsertMaskedObject,
                         object_handle, masked_blob, 1);
}

std::expected<HsmRequest, InsertMaskedObjectRequestError> create_insert_masked_object_basic_request(
    std::uint32_t session_handle, std::uint64_t object_handle, std::span<const std::uint8_t> masked_blob) {
    // Uses the same opcode as the non-user form above, and the flag 0 is what sets the basic
    // request apart.
    return insert_masked_request(session_handle, marshaling::kOpInsertMaskedObject, object_handle, masked_blob, 0);
}

std::expected<void, core::FirmwareError> process_insert_masked_object_response(const HsmResponse& response) {
    return core::map_firmware_error(response.header.status);
}

std::expected<HsmRequest, ExtractMaskedObjectRequestError> create_extract_masked_object_request(
    std::uint32_t session_handle, std::uint64_t object_handle, bool user) {
    using K = codec::ExtractMaskedObjectRequestErrorKind;
    return build_object_request<ExtractMaskedObjectRequestError>(
        [&](marshaling::AssembledRequest& r) {
            // Here `user` changes two fields, the opcode and the flag byte, and they have to
            // agree. The selector stays 1 in both cases.
            return marshaling::build_extract_masked_object_request(
                {.session_handle = session_handle,
                 .opcode = user ? marshaling::kOpExtractMaskedUser : marshaling::kOpExtractMaskedObject,
                 .object_id = object_handle,
                 .flag_byte = static_cast<std::uint8_t>(user ? 1 : 0),
                 .selector = 1},
                r);
        },
        K::InternalError, K::FfiUnhandledRc, true);
}

// Three things must hold before the blob is returned: a good header status, a response code of 0
// and a length that fits the payload. Each has its own check, though both size failures share
// InvalidObjectLen.
std::expected<Bytes, ExtractMaskedObjectError> process_extract_masked_object_response(HsmResponse response) {
    using K = ExtractMaskedObjectErrorKind;
    if (auto s = core::map_firmware_error(response.header.status); !s) {
        return std::unexpected(ExtractMaskedObjectError(K::FirmwareError, core::payload(s.error())));
    }
    const std::span<const std::uint8_t> p(response.payload);
    if (p.size() < kExtractRecordSize) {
        platform::log(LogLevel::err, kObjectLogTarget, "HsmResponse payload length {} is less than ExtractMaskedObjectResponse size {}",
                      p.size(), kExtractRecordSize);
        return std::unexpected(ExtractMaskedObjectError(K::InvalidObjectLen));
    }
    const std::uint32_t code = marshaling::get_be<std::uint32_t>(p, 0);
    // Unlike the searches, no code other than 0 is let through. The number is kept in the error,
    // next to a fixed text, so the caller can still see it.
    if (code != 0) {
        platform::log(LogLevel::err, kObjectLogTarget, "HSM failed to extract masked object: {}.", code);
        return std::unexpected(ExtractMaskedObjectError(
            K::HsmOperationFailed, core::payload(ResponseProcessingError(ResponseProcessingErrorKind::GeneralHsmError,
                                                                         core::payload("ExtractMaskedObject Failed", code)))));
    }
    const std::uint32_t len = marshaling::get_be<std::uint32_t>(p, 16);
    platform::log(LogLevel::trace, kObjectLogTarget, "Extract masked object length is {}", len);
    // The size check above keeps this subtraction from wrapping. With a payload of 120 bytes, a
    // length of 100 passes and 101 is refused.
    if (p.size() - kExtractRecordSize < len) {
        platform::log(LogLevel::err, kObjectLogTarget,
                      "Invalid masked object length. Expected minimum length from response {}, actual length {}", len,
                      p.size() - kExtractRecordSize);
        return std::unexpected(ExtractMaskedObjectError(K::InvalidObjectLen));
    }
    // Takes exactly `len` bytes; anything the payload holds after them is ignored.
    return Bytes(p.begin() + kExtractRecordSize, p.begin() + kExtractRecordSize + len);
}

// ---------------------------------------------------------------- persistent-key mitigation

HsmRequest create_persistent_key_mitigation_request(std::uint64_t value) {
    // Starts as zeros, so the bytes behind the eight-byte value are defined when the record is
    // sent.
    Bytes payload(kMitigationRecordSize, 0);
    marshaling::put_le<std::uint64_t>(payload, 0, value);
    marshaling::MessageHeader h{};
    // The same value travels twice, here in the header and at the start of the payload, so a
    // change to one place must be made in the other.
    h.aux_arg = value;
    h.msg_type = kMitigationMessageType;
    h.in_len = static_cast<std::uint16_t>(kMitigationRecordSize);
    // No builder is involved and nothing here can be refused, which is why the function returns a
    // plain request and not an expected.
    return HsmRequest(h, {}, std::move(payload));
}

std::expected<std::uint64_t, PersistentKeyMitigationError> process_persistent_key_mitigation_response(
    std::span<const std::uint8_t> payload) {
    // Copies the payload into an array of the record size, so a payload that does not convert is
    // caught here and the read below stays inside the array.
    auto record = utils::element_copy_from_bytes<std::array<std::uint8_t, kMitigationRecordSize>>(payload);
    if (!record) {
        platform::log(LogLevel::err, kObjectLogTarget,
                      "Failed to process response of persistent key mitigation. Response: {}. Error: {}",
                      utils::debug(payload), record.error().display());
        // The conversion error goes to the log only; the returned error carries just its kind.
        return std::unexpected(PersistentKeyMitigationError(core::PersistentKeyMitigationResponseErrorKind::ResponseProcessing));
    }
    platform::log(LogLevel::trace, kObjectLogTarget, "Successfully deserialized response of persistent key mitigation.");
    // Mirrors the request: the value is the first eight bytes, little-endian, unlike the
    // big-endian fields of the other answers.
    return marshaling::get_le<std::uint64_t>(*record, 0);
}

}  // namespace velmora::codec
