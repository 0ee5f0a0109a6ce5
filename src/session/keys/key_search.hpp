#pragma once
// Finding keys on the cluster: every HSM is searched page by page at once, and what they
// answer is merged into one key per handle. Crypto users search by attributes, officers
// list all keys.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/attribute_encoding.hpp"
#include "connection/hsm_connection.hpp"
#include "core/attribute.hpp"
#include "core/firmware_error.hpp"
#include "session/keys/key_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"

namespace velmora::session {

class SessionState;
struct BreltonSessionInternal;

inline constexpr std::string_view kFindLogTarget = "velmora_provider::ark1::session::key_management::find";
inline constexpr std::size_t kFindAllKeysPage = 980;
inline constexpr std::size_t kFindObjectsPage = 1100;

using FoundKeys = std::expected<std::vector<HsmKey>, session::KeyReferenceError>;

// What one page means for its listing: the next search index, nothing once the listing is
// complete, or the failure. A page short of what its HSM reported, or a full page whose
// next index reaches `index_limit`, fails: a cut list must not pass for the whole.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, session::KeyReferenceError> next_search_index(
    std::string_view hsm, std::optional<std::uint32_t> reported, std::size_t listed, std::size_t page_size,
    std::uint64_t collected, std::uint64_t index_limit);

// Every key the HSM lists to its find-all-keys command, over all pages.
[[nodiscard]] boost::asio::awaitable<FoundKeys> find_all_keys_on_connection(
    std::shared_ptr<connection::HsmConnection> connection);

// Every object matching the template, over all pages.
[[nodiscard]] boost::asio::awaitable<FoundKeys> find_objects_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::vector<core::Attribute> attributes,
    codec::SubTemplateMap sub_templates);

// One key per handle, in connection order; a persistent key found again gains the other
// HSM's nodes. With a filter only the handle it spells (8 bytes, big-endian) passes.
[[nodiscard]] std::map<std::uint64_t, HsmKey> merge_found_keys(
    const std::vector<FoundKeys>& results, std::optional<std::span<const std::uint8_t>> filter = std::nullopt);

// The cluster's verdict on per-HSM failures, numbered against the `asked` HSMs: with a
// success each is a WARN and nothing fails; without one each is an ERROR and the first
// is the result.
[[nodiscard]] std::optional<session::KeyReferenceError> judge_find_failures(
    std::span<const session::KeyReferenceError* const> failures, std::size_t asked, bool any_success);
// The same over every asked HSM's answer.
[[nodiscard]] std::optional<session::KeyReferenceError> judge_find_results(const std::vector<FoundKeys>& results);

// Searches built up attribute by attribute; one builder serves one search.
class ProviderFindKeyBuilder {
public:
    explicit ProviderFindKeyBuilder(std::weak_ptr<SessionState> session);
    [[nodiscard]] std::expected<void, session::KeyReferenceError> add_attribute(core::Attribute attribute);
    [[nodiscard]] boost::asio::awaitable<FoundKeys> find() &&;

private:
    std::weak_ptr<SessionState> session_;
    ProviderAttributeTemplateBuilder template_;
};

[[nodiscard]] ProviderFindKeyBuilder find_key_builder(std::weak_ptr<SessionState> session);
// The first refused attribute ends the call.
[[nodiscard]] boost::asio::awaitable<FoundKeys> find_keys(std::weak_ptr<SessionState> session,
                                                          std::vector<core::Attribute> attributes);

// A refused search: an invalid attribute value is the template's, a throttled answer
// Device(Throttled), anything else InternalError.
[[nodiscard]] session::KeyReferenceError search_error_from_parse_error(core::FirmwareError error);

}  // namespace velmora::session
