/*
 * Deletes key objects on the HSMs, as the two halves of a pair or as what is left of a replaced
 * key. delete_key_halves is awaitable and reports each half's result; the discard functions block
 * the calling thread and turn failures into warnings. Leftovers are found by stored handle or by
 * Id, and both ways spare the handles in `keep`. There an invalid-handle answer to a deletion
 * counts as already gone, while discard_key_pair logs it like any other failure.
 */
#include "ksp/key_pair_removal.hpp"

#include <algorithm>
#include <string>

#include <fmt/ranges.h>

#include "async/join.hpp"
#include "common/runtime.hpp"
#include "core/operation_error_blocks.hpp"
#include "ksp/public_key_blob.hpp"
#include "platform/log.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"

namespace velmora::ksp {

namespace {

// A missing half is answered without a call to the session, so the other half is still deleted and
// the pair of results stays complete.
boost::asio::awaitable<HalfDeleteResult> delete_one_half(std::shared_ptr<session::ProviderSession> session,
                                                         std::optional<session::HsmKey> key) {
    if (!key) co_return std::unexpected(invalid_key_handle_error());
    co_return co_await session->delete_object(*key);
}

// The failure's text, or nothing when the object is gone (also when no HSM held it) or
// is not the name's own: a copied key file names another key's objects, which stay.
boost::asio::awaitable<std::optional<std::string>> delete_by_handle(std::shared_ptr<session::ProviderSession> session,
                                                                    std::vector<std::uint8_t> handle,
                                                                    std::vector<std::uint8_t> id) {
    auto found = co_await session->find_key_by_handle(std::move(handle));
    if (!found) co_return found.error().display();
    if (!*found) co_return std::nullopt;
    // A handle alone does not say whose object it is, so the Id is read from the object before
    // anything is deleted.
    auto attributes = co_await session->get_all_attributes_from_one_hsm(**found);
    if (!attributes) co_return attributes.error().display();
    const auto* own = first_attribute<core::AttributeTag::Id>(*attributes);
    // An object without an Id is left alone too, as nothing ties it to the name.
    if (own == nullptr || *own != id) co_return std::nullopt;
    auto deleted = co_await session->delete_object(**found);
    // The object can vanish between the lookup and this call; an invalid-handle answer then means
    // the goal is reached.
    if (!deleted && !is_invalid_key_handle(deleted.error())) co_return deleted.error().display();
    co_return std::nullopt;
}

// The keys of the Id, but those kept; the failure's text when the search fails.
boost::asio::awaitable<std::expected<std::vector<session::HsmKey>, std::string>> others_with_id(
    std::shared_ptr<session::ProviderSession> session, std::vector<std::uint8_t> id, std::vector<std::uint64_t> keep) {
    // Built outside the co_await: GCC 12 rejects a braced list there.
    std::vector<core::Attribute> search;
    // The Id is the only criterion, so private and public objects both match.
    search.push_back(core::Attribute::of<core::AttributeTag::Id>(std::move(id)));
    auto found = co_await session->find_keys(std::move(search));
    if (!found) co_return std::unexpected(found.error().display());
    std::vector<session::HsmKey> others;
    for (auto& key : *found) {
        // The handle is compared before the key is moved out. With keep {5} and found handles 5
        // and 9, only 9 is returned.
        if (std::ranges::find(keep, key.handle()) == keep.end()) others.push_back(std::move(key));
    }
    co_return others;
}

}  // namespace

session::DeleteObjectError invalid_key_handle_error() {
    return core::to_operation_error<session::DeleteObjectError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
}

// The outer kind is only a first filter, since other key usage errors share it; the payload
// decides. A missing payload gives false, so such an error is treated as a real failure.
bool is_invalid_key_handle(const session::DeleteObjectError& e) noexcept {
    if (e.kind() != session::DeleteObjectErrorKind::KeyUsage) return false;
    const auto* usage = e.payload_as<core::KeyUsageError>();
    return usage != nullptr && usage->kind() == core::KeyUsageErrorKind::KeyHandleInvalid;
}

boost::asio::awaitable<std::tuple<HalfDeleteResult, HalfDeleteResult>> delete_key_halves(
    std::shared_ptr<session::ProviderSession> session, std::optional<session::HsmKey> private_key,
    std::optional<session::HsmKey> public_key) {
    // An Asio awaitable does not start until it is awaited, so these two lines only prepare the
    // deletions and both begin inside join.
    auto private_op = delete_one_half(session, std::move(private_key));
    auto public_op = delete_one_half(session, std::move(public_key));
    co_return co_await async::join(std::move(private_op), std::move(public_op));
}

void discard_key_pair(const std::shared_ptr<session::ProviderSession>& session, const session::HsmKey& private_key,
                      const session::HsmKey& public_key, std::string_view target) {
    auto results = common::block_on([&] { return delete_key_halves(session, private_key, public_key); });
    // Here the run itself failed and there is no result for either half, so one warning names both
    // handles.
    if (!results) {
        platform::log(platform::LogLevel::warn, target, "New key pair {} and {} could not be removed: {}",
                      private_key.handle(), public_key.handle(), results.error().display());
        return;
    }
    const auto& [p, q] = *results;
    // The halves are checked independently: one failure does not hide the other, and up to two
    // warnings appear.
    if (!p) {
        platform::log(platform::LogLevel::warn, target, "New private key {} could not be removed: {}",
                      private_key.handle(), p.error().display());
    }
    if (!q) {
        platform::log(platform::LogLevel::warn, target, "New public key {} could not be removed: {}",
                      public_key.handle(), q.error().display());
    }
}

void discard_replaced_objects(const std::shared_ptr<session::ProviderSession>& session,
                              const std::vector<std::vector<std::uint8_t>>& handles, const std::vector<std::uint8_t>& id,
                              const std::vector<std::uint64_t>& keep, std::string_view target) {
    for (const auto& handle : handles) {
        // `keep` holds numbers, so an 8-byte handle is converted before the comparison. A kept
        // handle is skipped before any HSM call.
        if (handle.size() == 8) {
            session::HandleBytes bytes{};
            std::copy(handle.begin(), handle.end(), bytes.begin());
            if (std::ranges::find(keep, session::handle_from_bytes(bytes)) != keep.end()) continue;
        }
        // Each handle has its own run, so a failure is logged and the loop goes on with the next
        // one.
        auto outcome = common::block_on([&] { return delete_by_handle(session, handle, id); });
        // Two kinds of failure become one text: that of the run, and the one delete_by_handle
        // returns. An empty optional means there is nothing to report.
        std::optional<std::string> failure = outcome ? *outcome : std::optional<std::string>(outcome.error().display());
        if (failure) {
            platform::log(platform::LogLevel::warn, target, "Replaced key object {} could not be removed: {}",
                          fmt::format("{}", handle), *failure);
        }
    }
}

void discard_objects_with_id(const std::shared_ptr<session::ProviderSession>& session, const std::vector<std::uint8_t>& id,
                             const std::vector<std::uint64_t>& keep, std::string_view target) {
    // The search finishes before the first deletion, so the loop below works on a fixed list from
    // which the kept keys are already gone.
    auto found = common::block_on([&] { return others_with_id(session, id, keep); });
    // Either layer can fail, and the warning takes its text from the one that did. Without a list
    // nothing is deleted.
    if (!found || !*found) {
        platform::log(platform::LogLevel::warn, target, "Replaced key objects could not be searched: {}",
                      found ? found->error() : found.error().display());
        return;
    }
    for (const auto& key : **found) {
        auto deleted = common::block_on([&] { return session->delete_object(key); });
        std::optional<std::string> failure;
        if (!deleted) {
            failure = deleted.error().display();
        } else if (!*deleted && !is_invalid_key_handle(deleted->error())) {
            failure = deleted->error().display();
        }
        if (failure) {
            platform::log(platform::LogLevel::warn, target, "Replaced key object {} could not be removed: {}", key.handle(),
                          *failure);
        }
    }
}

}  // namespace velmora::ksp
