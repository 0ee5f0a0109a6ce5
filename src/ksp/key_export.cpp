#include "ksp/key_export.hpp"

#include <shared_mutex>
#include <string>
#include <variant>

#include "config/log_safe.hpp"
#include "core/error_payload.hpp"
#include "ksp/key_access.hpp"
#include "ksp/public_key_blob.hpp"
#include "platform/log.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

using namespace platform;
using ExportKind = ExportKeyErrorKind;

std::expected<std::vector<std::uint8_t>, ExportKeyError> export_public_key(KspContext& context, std::uint64_t provider,
                                                                           std::uint64_t key,
                                                                           const char16_t* blob_type, DWORD flags,
                                                                           bool has_result) {
    if (!has_result) return std::unexpected(ExportKeyError(ExportKind::NullArgument, core::payload(std::string("pcbResult"))));
    auto record = context.get_key(provider, key);
    if (!record) return std::unexpected(ExportKeyError(ExportKind::InvalidProviderHandle));
    if (*record == nullptr) return std::unexpected(ExportKeyError(ExportKind::InvalidKeyHandle, core::payload(key)));
    log(LogLevel::trace, kExportKeyTarget, "Validating flags: 0x{:08X}", flags);
    if (auto checked = check_export_flags(flags); !checked) return std::unexpected(std::move(checked.error()));

    std::shared_lock lock((*record)->mutex);
    auto type = utils::pcwstr_to_string(blob_type);
    if (!type) return std::unexpected(ExportKeyError(ExportKind::StringConversion, {wide_string_field(type.error())}));
    log(LogLevel::trace, kExportKeyTarget, "Key blob type: {}", config::log_safe(*type));
    const auto* finalized = std::get_if<FinalizedKey>(&(*record)->key);
    if (finalized == nullptr) return std::unexpected(ExportKeyError(ExportKind::KeyInProgress));
    auto kind = public_blob_kind(*type);
    if (!kind) return std::unexpected(std::move(kind.error()));

    auto session = context.get_session(provider);
    if (!session) return std::unexpected(ExportKeyError(ExportKind::InvalidProviderHandle));
    auto half = attribute_half(kExportKeyTarget, *finalized);
    auto read = block_on_runtime<ExportKeyError>(
        kExportKeyTarget, [&] { return read_half_attributes(std::move(*session), std::move(half)); });
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) {
        return std::unexpected(ExportKeyError(ExportKind::GetAttributes, {core::Field::value(core::InnerErrorBox(std::move(read->error())))}));
    }
    return public_blob(*kind, **read);
}

}  // namespace velmora::ksp
