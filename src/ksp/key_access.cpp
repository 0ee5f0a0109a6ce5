#include "ksp/key_access.hpp"

#include "config/log_safe.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::ksp {

boost::asio::awaitable<std::expected<std::vector<core::Attribute>, session::GetAttributesError>> read_key_attributes(
    std::shared_ptr<session::ProviderSession> session, session::HsmKey key) {
    co_return co_await session->get_all_attributes_from_one_hsm(key);
}

std::optional<session::HsmKey> attribute_half(std::string_view target, const FinalizedKey& key) {
    if (key.private_key) {
        platform::log(platform::LogLevel::trace, target, "Getting private key attributes");
        return key.private_key;
    }
    if (key.public_key) platform::log(platform::LogLevel::trace, target, "Getting public key attributes");
    return key.public_key;
}

boost::asio::awaitable<std::expected<std::vector<core::Attribute>, session::GetAttributesError>> read_half_attributes(
    std::shared_ptr<session::ProviderSession> session, std::optional<session::HsmKey> half) {
    if (!half) {
        co_return std::unexpected(core::to_operation_error<session::GetAttributesError>(
            core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid)));
    }
    co_return co_await read_key_attributes(std::move(session), std::move(*half));
}

void log_key_store_error(std::string_view target, const common::KeyStoreError& error) {
    using Kind = common::KeyStoreError::Kind;
    switch (error.kind()) {
        case Kind::FileStorage:
            platform::log(platform::LogLevel::err, target, "FileStorage Error. Internal Error: {}",
                          config::log_safe(error.display()));
            break;
        case Kind::Io:
            platform::log(platform::LogLevel::err, target, "I/O Error. Internal Error: {}", config::log_safe(error.display()));
            break;
        case Kind::Format:
            platform::log(platform::LogLevel::err, target, "SerializeDeserializeError Error. Internal Error: {}",
                          config::log_safe(error.display()));
            break;
    }
}

}  // namespace velmora::ksp
