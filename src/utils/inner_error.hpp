#pragma once
// The error interface every layer's error type implements, and a copyable box for
// carrying one error inside another.

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora::utils {

// The plain error interface: display text, debug form and an optional source.
class Error {
public:
    virtual ~Error() = default;
    // Text shown to people and written to logs.
    [[nodiscard]] virtual std::string display() const = 0;
    // Structural form for diagnostics, e.g. `Disconnected` or `InternalError(..)`.
    [[nodiscard]] virtual std::string debug() const = 0;
    // The error this one wraps, if it reports one.
    [[nodiscard]] virtual const Error* source() const noexcept { return nullptr; }
};

// An error that can be carried inside another layer's error and asked the two
// questions that steer connection health and retries. Every implementation answers
// for itself: there are no default answers.
class VelmoraInnerError : public Error {
public:
    // Does this failure count against the HSM connection that served the request?
    [[nodiscard]] virtual bool should_track_error_metric() const noexcept = 0;
    // Is the failure transient, so that retrying may succeed?
    [[nodiscard]] virtual bool is_retryable() const noexcept = 0;
    [[nodiscard]] virtual std::unique_ptr<VelmoraInnerError> clone() const = 0;
};

// Owning, copyable box around any inner error; copying clones the contents.
// Never empty once constructed from an error.
class InnerErrorBox {
public:
    template <class E>
        requires std::derived_from<std::remove_cvref_t<E>, VelmoraInnerError>
    InnerErrorBox(E&& e)  // NOLINT(google-explicit-constructor): boxing is the point
        : ptr_(std::make_unique<std::remove_cvref_t<E>>(std::forward<E>(e))) {}
    explicit InnerErrorBox(std::unique_ptr<VelmoraInnerError> p) : ptr_(std::move(p)) {}

    InnerErrorBox(const InnerErrorBox& o) : ptr_(o.ptr_ ? o.ptr_->clone() : nullptr) {}
    InnerErrorBox& operator=(const InnerErrorBox& o) {
        if (this != &o) ptr_ = o.ptr_ ? o.ptr_->clone() : nullptr;
        return *this;
    }
    InnerErrorBox(InnerErrorBox&&) noexcept = default;
    InnerErrorBox& operator=(InnerErrorBox&&) noexcept = default;

    [[nodiscard]] const VelmoraInnerError& get() const noexcept { return *ptr_; }
    [[nodiscard]] const VelmoraInnerError* operator->() const noexcept { return ptr_.get(); }
    [[nodiscard]] const VelmoraInnerError& operator*() const noexcept { return *ptr_; }

private:
    std::unique_ptr<VelmoraInnerError> ptr_;
};

}  // namespace velmora::utils
