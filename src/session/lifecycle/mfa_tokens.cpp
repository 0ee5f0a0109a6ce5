#include "session/lifecycle/mfa_tokens.hpp"

#include <cstring>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "connection/connection_login.hpp"
#include "platform/log.hpp"

namespace velmora::session {

using platform::LogLevel;

namespace {

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> fixed_bytes(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() != N) return std::unexpected(fmt::format("expected {} bytes, found {}", N, bytes.size()));
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes.data(), N);
    return out;
}

}  // namespace

std::size_t UnsignedTokenHash::operator()(const UnsignedToken& token) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, token.data(), sizeof h);
    return h;
}

std::optional<UnsignedToken> unsigned_token_of(std::span<const std::uint8_t> encrypted_password) {
    UnsignedToken out{};
    unsigned int written = 0;
    if (EVP_Digest(encrypted_password.data(), encrypted_password.size(), out.data(), &written, EVP_sha256(), nullptr) !=
            1 ||
        written != out.size()) {
        return std::nullopt;
    }
    return out;
}

SignatureTable build_signature_table(const std::vector<SignedToken>& signed_tokens) {
    constexpr auto target = connection::kAuthenticationLogTarget;
    SignatureTable table;
    for (std::size_t position = 0; position < signed_tokens.size(); ++position) {
        const auto& entry = signed_tokens[position];
        auto token = fixed_bytes<kUnsignedTokenSize>(entry.unsigned_token);
        auto signature = fixed_bytes<kTokenSignatureSize>(entry.signature);
        if (!token && !signature) {
            platform::log(LogLevel::err, target, "Errors with unsigned token for signed token {}: {}", position,
                          token.error());
            platform::log(LogLevel::err, target, "Errors with signature for signed token {}: {}", position,
                          signature.error());
        } else if (!token) {
            platform::log(LogLevel::err, target, "Error with unsigned token for signed token {}: {}", position,
                          token.error());
        } else if (!signature) {
            platform::log(LogLevel::err, target, "Error with signature for signed token {}: {}", position,
                          signature.error());
        } else {
            table.insert_or_assign(*token, *signature);
        }
    }
    return table;
}

std::expected<SignedRecord, UnsignedRecord> match_signed_token(TokenRecord record, SignatureTable& table) {
    auto node = table.extract(record.token);
    if (node.empty()) {
        return std::unexpected(UnsignedRecord{std::move(record.connection),
                                              session::TokenSignError(session::TokenSignErrorKind::MissingSignedToken)});
    }
    return SignedRecord{std::move(record.encrypted_password), std::move(record.connection), node.mapped(),
                        record.session_handle};
}

}  // namespace velmora::session
