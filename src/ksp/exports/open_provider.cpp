// VelmoraKspOpenProvider: a handle on the provider entry of an accepted name; the first
// open of the process starts the runtime, the first of a name logs in.
#include "ksp/export_frame.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "ksp/ksp_context.hpp"
#include "utils/utf16.hpp"

SECURITY_STATUS VelmoraKspOpenProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD /*dwFlags*/) {
    using velmora::ksp::OpenProviderError;
    // Released after the frame has reported the outcome: an open that started the runtime
    // and failed stops it, and its logging with it, when this goes.
    std::shared_ptr<velmora::common::WindowsRuntime> runtime;
    return velmora::ksp::run_export(
        "VelmoraKspOpenProvider", "velmora_ksp::velmora_ksp::provider::open_provider",
        [&]() -> std::expected<void, OpenProviderError> {
            if (phProvider == nullptr) return std::unexpected(OpenProviderError::null_argument("phProvider"));
            if (pszProviderName == nullptr) return std::unexpected(OpenProviderError::null_argument("pszProviderName"));
            auto name = velmora::utils::pcwstr_to_string(pszProviderName);
            if (!name) return std::unexpected(OpenProviderError::utf16_error(name.error()));
            auto handle = velmora::ksp::KspContext::instance().open_provider(std::move(*name), &runtime);
            if (!handle) return std::unexpected(std::move(handle.error()));
            *phProvider = *handle;
            return {};
        });
}
