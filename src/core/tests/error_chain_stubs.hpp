#pragma once
// Stand-ins for the tests that follow a connection failure to the operation error it ends
// as: an operation error with the variants a connection failure can become, and a boxed
// error of the dispatcher layer, which core cannot name.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::core::chain_stubs {

enum class SignErrorKind : std::uint8_t { Device, Provider, Session };

class SignError final : public CatalogError<SignError, SignErrorKind> {
public:
    using CatalogError::CatalogError;
    static std::span<const Row> table() noexcept {
        using Kind = SignErrorKind;
        static constexpr Row rows[] = {VELMORA_SHARED_ROW(Device), VELMORA_SHARED_ROW(Provider),
                                       VELMORA_SHARED_ROW(Session)};
        return rows;
    }
};

class StubDispatcherError final : public VelmoraInnerError {
public:
    StubDispatcherError(std::string text, bool counts, bool retryable)
        : text_(std::move(text)), counts_(counts), retryable_(retryable) {}
    std::string display() const override { return text_; }
    std::string debug() const override { return "RequestTimeout(..)"; }
    bool should_track_error_metric() const noexcept override { return counts_; }
    bool is_retryable() const noexcept override { return retryable_; }
    std::unique_ptr<VelmoraInnerError> clone() const override { return std::make_unique<StubDispatcherError>(*this); }

private:
    std::string text_;
    bool counts_;
    bool retryable_;
};

}  // namespace velmora::core::chain_stubs
