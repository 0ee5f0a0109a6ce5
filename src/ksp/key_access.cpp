#include "ksp/key_access.hpp"

namespace velmora::ksp {

boost::asio::awaitable<std::expected<std::vector<core::Attribute>, provider::GetAttributesError>> read_key_attributes(
    std::shared_ptr<session::ProviderSession> session, session::HsmKey key) {
    co_return co_await session->get_all_attributes_from_one_hsm(key);
}

void log_key_store_error(std::string_view target, const common::KeyStoreError& error) {
    using Kind = common::KeyStoreError::Kind;
    switch (error.kind()) {
        case Kind::FileStorage:
            platform::log(platform::LogLevel::err, target, "FileStorage Error. Internal Error: {}", error.display());
            break;
        case Kind::Io: platform::log(platform::LogLevel::err, target, "I/O Error. Internal Error: {}", error.display()); break;
        case Kind::Format:
            platform::log(platform::LogLevel::err, target, "SerializeDeserializeError Error. Internal Error: {}",
                          error.display());
            break;
    }
}

}  // namespace velmora::ksp
