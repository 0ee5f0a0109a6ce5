/*
 * Reads an RSA key's modulus from the HSM and turns a failed read into the modulus error. The
 * coroutine asks for that one attribute, converts a failure through rsa_no_padding_modulus_error,
 * and compares a caller's modulus only once the key's own bytes are in hand. The small helpers
 * build the two shapes of error used here: a text message, or a shared error block that keeps its
 * kind.
 */
#include "session/mechanisms/sign/rsa/rsa_no_padding_modulus.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/attribute.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/keys/attribute_helpers.hpp"
#include "session/keys/attribute_read_errors.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;

namespace rsa_no_padding_modulus {

RsaNoPaddingModulusError message(std::string text) {
    return RsaNoPaddingModulusError(RsaNoPaddingModulusErrorKind::Message, {core::Field::text(std::move(text))});
}

template <class Block>
RsaNoPaddingModulusError block(Block b) {
    return core::to_operation_error<RsaNoPaddingModulusError>(std::move(b));
}

// The carried block when the variant has one, else `fallback`.
template <class Block>
RsaNoPaddingModulusError carried(const session::GetAttributesError& error, Block fallback) {
    // The block is copied because the read error is only borrowed. The fallback covers an error
    // that has the right kind but holds no payload of this type.
    if (const auto* inner = error.template payload_as<Block>()) return block(*inner);
    return block(std::move(fallback));
}

}  // namespace rsa_no_padding_modulus

RsaNoPaddingModulusError rsa_no_padding_modulus_error(const session::GetAttributesUtilError& error) {
    using namespace rsa_no_padding_modulus;
    using K = session::GetAttributesErrorKind;
    const auto* read = error.kind() == session::GetAttributesUtilErrorKind::GetObjectAttributes
                           ? error.payload_as<session::GetAttributesError>()
                           : nullptr;
    // Null means there is no nested read error whose kind could be kept, so the outer error's text
    // is what remains.
    if (read == nullptr) return message(error.display());
    switch (read->kind()) {
        case K::InvalidObject: return block(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
        case K::UserNotLoggedIn:
            return block(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case K::Disconnected: return block(core::DeviceError(core::DeviceErrorKind::Disconnected));
        case K::Device: return carried(*read, core::DeviceError(core::DeviceErrorKind::DeviceError));
        case K::KeyUsage: return carried(*read, core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
        case K::Session: return carried(*read, core::SessionError(core::SessionErrorKind::SessionHandleInvalid));
        default: break;
    }
    return message(error.display());
}

asio::awaitable<std::expected<StreamBytes, RsaNoPaddingModulusError>> rsa_no_padding_key_modulus(
    const BreltonSessionInternal& session, HsmKey key, std::optional<StreamBytes> caller_modulus,
    const DriverIo& io) {
    std::vector<core::AttributeTag> wanted(1, core::AttributeTag::Modulus);
    auto values = co_await get_attributes(session, key, std::move(wanted), io);
    if (!values) co_return std::unexpected(rsa_no_padding_modulus_error(values.error()));
    const auto* modulus = values->front().get<core::AttributeTag::Modulus>();
    // The entry read back may hold another attribute than the one asked for; its debug text goes
    // into the message so that the mismatch shows in the error.
    if (modulus == nullptr) {
        co_return std::unexpected(
            rsa_no_padding_modulus::message("Unexpected attribute read in place of the modulus: " + values->front().debug()));
    }
    StreamBytes key_modulus(modulus->bytes().begin(), modulus->bytes().end());
    if (caller_modulus) {
        // Agreement changes nothing in the result: the bytes returned below are the key's, with or
        // without a caller's modulus.
        if (auto same = check_caller_modulus(*caller_modulus, key_modulus); !same) co_return std::unexpected(same.error());
    }
    co_return key_modulus;
}

}  // namespace velmora::session
