#pragma once
// The certificates stored on the HSMs: create, find, destroy, read some or all attributes
// of, and set attributes of one store object. Each runs behind two gates (the cluster's
// certificate_storage option and the CertificateOperations feature) and sends one JSON
// request to one HSM chosen by the load balancer; all pages of one search stay on the HSM
// that answered the first. Writes need a read-write session and a logged-in user. The
// caller keeps the session until the operation ends.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/cert_store_operations.hpp"
#include "core/attribute.hpp"
#include "core/object_handle.hpp"

namespace velmora::session {

class SessionState;

inline constexpr std::string_view kCertificateOpsLogTarget = "velmora_provider::ark1::session::certificate_operations";
inline constexpr std::uint32_t kCertificateSearchPageLimit = 100000;

using codec::cert_store::CertificateHandle;
using codec::cert_store::CertificateStoreError;

// A requested attribute the store does not know.
struct CertificateAttributeUnsupported {
    core::AttributeKind kind;
    friend bool operator==(const CertificateAttributeUnsupported&, const CertificateAttributeUnsupported&) = default;
};
using CertificateAttributeResult = std::variant<codec::cert_store::AttributeValueEntry, CertificateAttributeUnsupported>;

template <class T>
using CertificateResult = boost::asio::awaitable<std::expected<T, CertificateStoreError>>;

[[nodiscard]] CertificateResult<CertificateHandle> create_certificate(SessionState& session,
                                                                      std::vector<core::Attribute> object_template);
[[nodiscard]] CertificateResult<std::vector<CertificateHandle>> find_certificates(
    SessionState& session, std::vector<core::Attribute> object_template);
// The search with a maximum count per answer is not offered: it always fails with
// Provider(OperationNotImplemented("Find Certificates")), sending nothing.
[[nodiscard]] CertificateResult<std::vector<CertificateHandle>> find_certificates_with_max_items(
    SessionState& session, std::vector<core::Attribute> object_template, std::optional<std::size_t> max_items);

// The handles are the store's only through the ObjectHandle interface: a handle of another
// implementation (or none) fails with Object(HandleInvalid) once the gates are passed,
// before anything is sent. Destroy owns its handle and releases it.
[[nodiscard]] CertificateResult<void> destroy_certificate(SessionState& session,
                                                          std::unique_ptr<core::ObjectHandle> handle);
// The HSM's attributes first, then one Unsupported entry per requested kind not asked for.
[[nodiscard]] CertificateResult<std::vector<CertificateAttributeResult>> get_certificate_attribute_values(
    SessionState& session, std::shared_ptr<const core::ObjectHandle> handle, std::vector<core::AttributeKind> kinds);
[[nodiscard]] CertificateResult<std::vector<codec::cert_store::AttributeValueEntry>>
get_all_certificate_attribute_values(SessionState& session, std::shared_ptr<const core::ObjectHandle> handle);
[[nodiscard]] CertificateResult<void> set_certificate_attributes(SessionState& session,
                                                                 std::shared_ptr<const core::ObjectHandle> handle,
                                                                 std::vector<core::Attribute> attributes);

}  // namespace velmora::session
