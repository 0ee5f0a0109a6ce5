// The session's ECDH operations: the derived-key templates and the point multiplication.

#include "session/binding/brelton_session.hpp"
#include "session/binding/kept_session.hpp"
#include "session/mechanisms/wrap_derive/ecdh_derive.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"

namespace velmora::session {

// The builder gets a weak pointer, so holding it does not keep the session alive. Unlike
// shared_from_this(), weak_from_this() does not throw when no shared_ptr owns the session; it
// yields an empty pointer. The three builders differ only in the operation mode.
ProviderKeyBuilder BreltonSession::derive_aes_key_builder() {
    return new_attribute_template_builder(weak_from_this(), core::OperationMode::DeriveAesKey, std::nullopt);
}

ProviderKeyBuilder BreltonSession::derive_generic_secret_key_builder() {
    return new_attribute_template_builder(weak_from_this(), core::OperationMode::DeriveGenericSecretKey, std::nullopt);
}

ProviderKeyBuilder BreltonSession::derive_des3_key_builder() {
    return new_attribute_template_builder(weak_from_this(), core::OperationMode::DeriveDes3Key, std::nullopt);
}

namespace {

auto ec_point_multiplication_on(BreltonSession& s, HsmKey&& base_key, PeerPoint&& peer) {
    return session::ec_point_multiplication(s.internal(), std::move(base_key), std::move(peer));
}

}  // namespace

// The result is an awaitable, so the product or error is available only once the caller awaits it.
// Key and peer point are taken by value and moved on, leaving no reference to the caller's
// variables.
boost::asio::awaitable<std::expected<PointProduct, session::EcdhDeriveError>> BreltonSession::ec_point_multiplication(
    HsmKey base_key, PeerPoint peer) {
    return binding_detail::on_kept_session(shared_from_this(), &ec_point_multiplication_on, std::move(base_key),
                                           std::move(peer));
}

}  // namespace velmora::session
