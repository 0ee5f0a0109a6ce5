// VelmoraKspCreatePersistedKey: checks the pointers and texts, then prepares a key in progress.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/key_creation.hpp"
#include "utils/utf16.hpp"

SECURITY_STATUS VelmoraKspCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                             LPCWSTR pszKeyName, DWORD /*dwLegacyKeySpec*/, DWORD dwFlags) {
    using velmora::ksp::CreatePersistedKeyError;
    return velmora::ksp::run_export(
        "VelmoraKspCreatePersistedKey", velmora::ksp::kCreatePersistedKeyTarget,
        [&]() -> std::expected<void, CreatePersistedKeyError> {
            if (phKey == nullptr) return std::unexpected(CreatePersistedKeyError::null_argument("phKey"));
            if (pszAlgId == nullptr) return std::unexpected(CreatePersistedKeyError::null_argument("pszAlgId"));
            auto algorithm = velmora::utils::pcwstr_to_string(pszAlgId);
            if (!algorithm) return std::unexpected(CreatePersistedKeyError::string_conversion(algorithm.error()));
            auto name = velmora::utils::pcwstr_to_optional_string(pszKeyName);
            if (!name) return std::unexpected(CreatePersistedKeyError::string_conversion(name.error()));
            auto handle = velmora::ksp::create_persisted_key(velmora::ksp::KspContext::instance(), hProvider, *algorithm,
                                                             *name, dwFlags);
            if (!handle) return std::unexpected(std::move(handle.error()));
            *phKey = *handle;
            return {};
        });
}
