#pragma once
// Deleting the two halves of a key pair on the HSMs together, for DeleteKey and for the
// clean-up FinalizeKey does when a step fails after the pair was generated.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/binding/provider_session.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::ksp {

using HalfDeleteResult = std::expected<void, session::DeleteObjectError>;

// The key error "invalid key handle" ("The specified key handle is not valid.").
[[nodiscard]] session::DeleteObjectError invalid_key_handle_error();
[[nodiscard]] bool is_invalid_key_handle(const session::DeleteObjectError& e) noexcept;

// Deletes both halves at once; a missing half answers invalid_key_handle_error().
[[nodiscard]] boost::asio::awaitable<std::tuple<HalfDeleteResult, HalfDeleteResult>> delete_key_halves(
    std::shared_ptr<session::ProviderSession> session, std::optional<session::HsmKey> private_key,
    std::optional<session::HsmKey> public_key);

// Best effort, on the caller's thread: deletes a pair that must not stay behind. A half
// that cannot be deleted is one WARN line under `target`; nothing is reported back.
void discard_key_pair(const std::shared_ptr<session::ProviderSession>& session, const session::HsmKey& private_key,
                      const session::HsmKey& public_key, std::string_view target);

// Best effort: deletes the objects under these 8-byte handles (those of a replaced key
// file) whose Id is `id`, skipping any in `keep`; each failure is one WARN line under `target`.
void discard_replaced_objects(const std::shared_ptr<session::ProviderSession>& session,
                              const std::vector<std::vector<std::uint8_t>>& handles, const std::vector<std::uint8_t>& id,
                              const std::vector<std::uint64_t>& keep, std::string_view target);

// Best effort: deletes every key object whose Id is `id`, but those in `keep`; a failed
// search or deletion is one WARN line under `target`.
void discard_objects_with_id(const std::shared_ptr<session::ProviderSession>& session, const std::vector<std::uint8_t>& id,
                             const std::vector<std::uint64_t>& keep, std::string_view target);

}  // namespace velmora::ksp
