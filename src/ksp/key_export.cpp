#include "ksp/key_export.hpp"

#include <shared_mutex>
#include <string>
#include <variant>

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "ksp/key_access.hpp"
#include "ksp/public_key_blob.hpp"
#include "platform/log.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

using boost::asio::awaitable;
using namespace platform;
using ExportKind = ExportKeyErrorKind;
using Attributes = std::vector<core::Attribute>;

namespace {

awaitable<std::expected<Attributes, provider::GetAttributesError>> public_values(
    std::shared_ptr<session::ProviderSession> session, std::optional<session::HsmKey> key) {
    if (!key) {
        co_return std::unexpected(core::to_operation_error<provider::GetAttributesError>(
            core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid)));
    }
    co_return co_await read_key_attributes(std::move(session), std::move(*key));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ExportKeyError> export_public_key(KspContext& context, std::uint64_t provider,
                                                                           std::uint64_t key,
                                                                           const char16_t* blob_type, DWORD flags,
                                                                           bool has_result) {
    if (!has_result) return std::unexpected(ExportKeyError(ExportKind::NullArgument, core::payload(std::string("pcbResult"))));
    auto record = context.get_key(provider, key);
    if (!record) return std::unexpected(ExportKeyError(ExportKind::InvalidProviderHandle));
    if (*record == nullptr) return std::unexpected(ExportKeyError(ExportKind::InvalidKeyHandle, core::payload(key)));
    log(LogLevel::trace, kExportKeyTarget, "Validating flags: {:#010X}", flags);
    if (auto checked = check_export_flags(flags); !checked) return std::unexpected(std::move(checked.error()));

    std::shared_lock lock((*record)->mutex);
    auto type = utils::pcwstr_to_string(blob_type);
    if (!type) return std::unexpected(ExportKeyError(ExportKind::StringConversion, {wide_string_field(type.error())}));
    log(LogLevel::trace, kExportKeyTarget, "Key blob type: {}", *type);
    const auto* finalized = std::get_if<FinalizedKey>(&(*record)->key);
    if (finalized == nullptr) return std::unexpected(ExportKeyError(ExportKind::KeyInProgress));
    auto kind = public_blob_kind(*type);
    if (!kind) return std::unexpected(std::move(kind.error()));

    auto session = context.get_session(provider);
    if (!session) return std::unexpected(ExportKeyError(ExportKind::InvalidProviderHandle));
    std::optional<session::HsmKey> half;
    if (finalized->private_key) {
        log(LogLevel::trace, kExportKeyTarget, "Getting private key attributes");
        half = finalized->private_key;
    } else if (finalized->public_key) {
        log(LogLevel::trace, kExportKeyTarget, "Getting public key attributes");
        half = finalized->public_key;
    }
    auto read = block_on_runtime<ExportKeyError>(kExportKeyTarget, public_values(std::move(*session), std::move(half)));
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) {
        return std::unexpected(ExportKeyError(ExportKind::GetAttributes, {core::Field::value(core::InnerErrorBox(std::move(read->error())))}));
    }
    return public_blob(*kind, **read);
}

}  // namespace velmora::ksp
