#pragma once
// What the key exports share: waiting on the runtime from the caller's thread, reading
// one key object's attributes, and turning key file store failures into an export's
// Internal error with the line that says which kind of failure it was.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/key_files.hpp"
#include "common/runtime.hpp"
#include "core/attribute.hpp"
#include "ksp/key_errors.hpp"
#include "ksp/ksp_key.hpp"
#include "platform/log.hpp"
#include "session/binding/provider_session.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::ksp {

// block_on, with ERROR "Runtime not initialized" under the export's target when there
// is no runtime; that case becomes the export's Internal error.
template <class E, class Make, class T = common::MadeOutput<Make>>
[[nodiscard]] std::expected<T, E> block_on_runtime(std::string_view target, Make&& make) {
    auto result = common::block_on(std::forward<Make>(make));
    if (!result) {
        if (result.error().kind() == common::EventLoopError::Kind::NotInitialized) {
            platform::log(platform::LogLevel::err, target, "Runtime not initialized");
        }
        return std::unexpected(internal_key_error<E>(std::move(result.error())));
    }
    return std::move(*result);
}

// Every attribute the HSM holds for the object.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::Attribute>, session::GetAttributesError>>
read_key_attributes(std::shared_ptr<session::ProviderSession> session, session::HsmKey key);

// The half whose attributes describe a finalised key: its private half, else its public half,
// with TRACE "Getting private key attributes" or "Getting public key attributes".
[[nodiscard]] std::optional<session::HsmKey> attribute_half(std::string_view target, const FinalizedKey& key);

// read_key_attributes of attribute_half's pick; a key with neither half has an invalid handle.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::Attribute>, session::GetAttributesError>>
read_half_attributes(std::shared_ptr<session::ProviderSession> session, std::optional<session::HsmKey> half);

// ERROR "FileStorage Error. Internal Error: {}", "I/O Error. Internal Error: {}" or
// "SerializeDeserializeError Error. Internal Error: {}" by the store's kind of failure.
void log_key_store_error(std::string_view target, const common::KeyStoreError& error);

template <class E>
[[nodiscard]] E key_store_error(std::string_view target, common::KeyStoreError error) {
    log_key_store_error(target, error);
    return internal_key_error<E>(std::move(error));
}

// A failure to find the key directory or to test a file is a FileStorage failure.
template <class E>
[[nodiscard]] E key_store_io_error(std::string_view target, common::KeyStoreError::Kind kind, common::IoError error) {
    return key_store_error<E>(target, common::KeyStoreError(kind, std::move(error)));
}

}  // namespace velmora::ksp
