#pragma once
// Opening a persisted key by name: its halves found through the key file (compatibility
// mode) or by their Id on the HSMs, their attributes read, and for a key with a private
// half the sizes of the signatures it makes; the result is a FinalizedKey in the
// provider's key table.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ksp/key_errors.hpp"
#include "ksp/ksp_context.hpp"
#include "ksp/ksp_key.hpp"
#include "session/binding/provider_session.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kOpenKeyTarget = "velmora_ksp::velmora_ksp::provider::open_key";

// The record of the key named `name`, found the way the provider's mode says.
[[nodiscard]] std::expected<FinalizedKey, OpenKeyError> find_finalized_key(
    const std::shared_ptr<session::ProviderSession>& session, bool compatibility_mode, const std::string& name);

// The record built from the halves found. A key opened through its key file must be
// what the file claims: each object's Id is the key name and the private handle names a
// private key; anything else is KeyNotFound.
[[nodiscard]] std::expected<FinalizedKey, OpenKeyError> build_finalized_key(
    const std::shared_ptr<session::ProviderSession>& session, std::optional<session::HsmKey> private_key,
    std::optional<session::HsmKey> public_key, std::optional<std::filesystem::path> key_file_path,
    std::optional<std::string> key_name);

// VelmoraKspOpenKey's work: the checks in the export's order, then the new key handle.
// `has_output` says whether the caller gave somewhere to put it.
[[nodiscard]] std::expected<std::uint64_t, OpenKeyError> open_key(KspContext& context, std::uint64_t provider,
                                                                  const char16_t* key_name, bool has_output);

}  // namespace velmora::ksp
