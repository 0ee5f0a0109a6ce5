// VelmoraKspFreeKey: drops a key handle from its provider entry's table.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/ksp_context.hpp"

// Both handles are needed, since the key is looked up under its provider.
SECURITY_STATUS VelmoraKspFreeKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey) {
    using velmora::ksp::RemoveKeyError;
    return velmora::ksp::run_export(
        "VelmoraKspFreeKey", "velmora_ksp::velmora_ksp::provider::free_key", [&]() -> std::expected<void, RemoveKeyError> {
            const auto outcome = velmora::ksp::KspContext::instance().remove_key(hProvider, hKey);
            // Any outcome but Removed becomes the same RemoveKeyError, which run_export logs at
            // ERROR and turns into the returned status.
            if (outcome != velmora::ksp::RemoveKeyOutcome::Removed) return std::unexpected(RemoveKeyError{});
            return {};
        });
}
