#pragma once
// The error of a request builder whose only failures are the request wrapper's: the
// wrapper's own error, or a return code the wrapper does not know. One type serves
// every such command; the text naming the command is its parameter.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error_catalog.hpp"

namespace velmora::codec {

// InternalError: the wrapper's error (boxed), which answers both questions.
// FfiUnhandledRc: the return code (number), printed as eight hex digits.
enum class RequestCreationErrorKind : std::uint8_t { InternalError, FfiUnhandledRc };

// A text fixed at compile time, usable as a template argument.
template <std::size_t N>
struct FixedText {
    char chars[N]{};
    constexpr FixedText(const char (&text)[N]) { std::copy_n(text, N, chars); }
    [[nodiscard]] constexpr std::string_view view() const noexcept { return {chars, N - 1}; }
};

// `Text` is the InternalError row's text, with one placeholder for the wrapper's error.
template <FixedText Text>
class RequestCreationError final : public core::CatalogError<RequestCreationError<Text>, RequestCreationErrorKind> {
public:
    using core::CatalogError<RequestCreationError, RequestCreationErrorKind>::CatalogError;
    [[nodiscard]] static std::span<const core::Row> table() noexcept {
        using Kind = RequestCreationErrorKind;
        static constexpr core::Row rows[] = {
            VELMORA_ROW(InternalError, Text.view(), Payload, Payload),
            VELMORA_ROW(FfiUnhandledRc, "Unhandled return code received from ark1_api. Code: {:08X?}.", Yes, No),
        };
        static_assert(core::rows_in_order(rows));
        return rows;
    }
};

// Builders declared with their commands name their alias there (list policy, list
// tokens, tombstone object).
using ExtractMaskedObjectRequestError =
    RequestCreationError<"Failed to create ExtractMaskedObject request. Error: {}">;
using CreateDeleteObjectRequestError = RequestCreationError<"Failed to create DeleteObject request. Error: {}">;
using CreateGetSingleKeyHashRequestError =
    RequestCreationError<"Failed to create GetSingleKeyHash request. Error: {}">;
using KeyInfoRequestError = RequestCreationError<"Failed to create key ObjectInfo request. Error: {}">;
using CreateGetTokenTimeoutRequestError =
    RequestCreationError<"Failed to create get token timeout request. Error: {}">;
using CreateGetQuorumTokenRequestError = RequestCreationError<"Failed to create get quorum token request. Error: {}">;
using CreateGetMValueRequestError = RequestCreationError<"Failed to create get M value request. Error: {}">;
using CreateSetQuorumValueRequestError =
    RequestCreationError<"Failed to create set quorum value request. Error: {}">;
using CreateLogoutRequestError = RequestCreationError<"Failed to create Logout request. Error: {}">;
using CreateGetTrustAnchorRequestError =
    RequestCreationError<"Failed to create get trust anchor request. Error: {}">;
using CreateDeleteUserRequestError = RequestCreationError<"Failed to create delete user request. Error: {}">;

using ExtractMaskedObjectRequestErrorKind = RequestCreationErrorKind;
using CreateDeleteObjectRequestErrorKind = RequestCreationErrorKind;
using CreateGetSingleKeyHashRequestErrorKind = RequestCreationErrorKind;
using KeyInfoRequestErrorKind = RequestCreationErrorKind;
using CreateGetTokenTimeoutRequestErrorKind = RequestCreationErrorKind;
using CreateGetQuorumTokenRequestErrorKind = RequestCreationErrorKind;
using CreateGetMValueRequestErrorKind = RequestCreationErrorKind;
using CreateSetQuorumValueRequestErrorKind = RequestCreationErrorKind;
using CreateLogoutRequestErrorKind = RequestCreationErrorKind;
using CreateGetTrustAnchorRequestErrorKind = RequestCreationErrorKind;
using CreateDeleteUserRequestErrorKind = RequestCreationErrorKind;

}  // namespace velmora::codec
