#pragma once
// What every export's error enumeration offers the export frame: its display text, the
// status of its variant and, when it carries one, the provider table's error.

#include "core/inner_error.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

class OpenProviderError;

class KspError : public core::VelmoraInnerError {
public:
    // The status of the variant. A variant carrying an OpenProviderError answers that
    // error's status; the frame converts it through its own conversion (one more ERROR line).
    [[nodiscard]] virtual platform::SECURITY_STATUS status() const noexcept = 0;
    [[nodiscard]] virtual const OpenProviderError* open_provider_error() const noexcept { return nullptr; }

    // Export errors are reported to the router, never counted against an HSM or retried.
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
};

}  // namespace velmora::ksp
