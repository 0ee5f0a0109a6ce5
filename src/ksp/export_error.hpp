#pragma once
// The shape that the errors of the signing, verification and decryption exports share: a
// variant number, the payload its row calls for, a display text and a status taken from a
// fixed table indexed by the variant number. Each export states its rows in a spec (its
// Kind enumeration and its table); the export frame logs the text and takes the status.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/inner_error.hpp"
#include "ksp/ksp_error.hpp"
#include "platform/cng.hpp"
#include "utils/utf16.hpp"

namespace velmora::ksp {

// What a variant carries, and so what fills its text's braces.
enum class ExportPayload : std::uint8_t {
    None,     // fixed text
    Name,     // a parameter or digest name
    Number,   // a key handle or a flag word, in decimal
    Wide,     // a UTF-16 conversion error, shown as it is
    Inner,    // a wrapped error, shown as it is
    Sizes,    // the buffer length given, then the length needed
    Lengths,  // the hash length given, then the digest's length
};

struct ExportErrorRow {
    std::string_view name;
    std::string_view text;
    platform::SECURITY_STATUS status;
    ExportPayload payload;
};

// A status column's value for the errors whose rows hold no text: a fixed status, or a
// marker that the status belongs to what the variant wraps.
enum class StatusFrom : std::uint8_t {
    Row,      // the row's status
    Wrapped,  // the wrapped error's own status; the row's status when nothing is wrapped
    Handle,   // NTE_INVALID_HANDLE when the wrapped error says the HSM no longer knows the key, else the row's
};

struct StatusRow {
    std::string_view name;
    platform::SECURITY_STATUS status;
    StatusFrom from;
};

// One row per variant, in the enumeration's order.
template <class Kind, std::size_t N>
[[nodiscard]] constexpr const StatusRow& status_row(const std::array<StatusRow, N>& rows, Kind kind) noexcept {
    return rows[static_cast<std::size_t>(kind)];
}

// The row's status, with a marker resolved: Wrapped against the wrapped error (if any),
// Handle against whether the wrapped error is the HSM's verdict that the key handle is gone.
[[nodiscard]] inline platform::SECURITY_STATUS row_status(const StatusRow& row, const KspError* wrapped,
                                                          bool key_handle_gone = false) noexcept {
    if (row.from == StatusFrom::Wrapped && wrapped != nullptr) return wrapped->status();
    if (row.from == StatusFrom::Handle && key_handle_gone) return platform::NTE_INVALID_HANDLE;
    return row.status;
}

template <class Spec>
class ExportError final : public KspError {
public:
    using Kind = typename Spec::Kind;

    [[nodiscard]] static ExportError of(Kind kind) { return ExportError(kind); }
    [[nodiscard]] static ExportError named(Kind kind, std::string name) {
        ExportError e(kind);
        e.name_ = std::move(name);
        return e;
    }
    [[nodiscard]] static ExportError number(Kind kind, std::uint64_t value) {
        ExportError e(kind);
        e.first_ = value;
        return e;
    }
    [[nodiscard]] static ExportError wide(Kind kind, utils::WideStringError error) {
        ExportError e(kind);
        e.wide_ = error;
        return e;
    }
    // `signature_failure`: the wrapped error is the operation's verdict on a bad signature.
    [[nodiscard]] static ExportError inner(Kind kind, core::InnerErrorBox error, bool signature_failure = false) {
        ExportError e(kind);
        e.inner_ = std::move(error);
        e.signature_failure_ = signature_failure;
        return e;
    }
    [[nodiscard]] static ExportError pair(Kind kind, std::uint64_t first, std::uint64_t second) {
        ExportError e(kind);
        e.first_ = first;
        e.second_ = second;
        return e;
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const ExportErrorRow& row() const noexcept { return Spec::kRows[static_cast<std::size_t>(kind_)]; }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // The handle, flags, provided length or given hash length.
    [[nodiscard]] std::uint64_t first() const noexcept { return first_; }
    // The required length or the digest's length.
    [[nodiscard]] std::uint64_t second() const noexcept { return second_; }
    [[nodiscard]] const core::VelmoraInnerError* inner_error() const noexcept {
        return inner_ ? &inner_->get() : nullptr;
    }
    [[nodiscard]] bool signature_failure() const noexcept { return signature_failure_; }

    // The table's status; a wrapped signature verdict is NTE_BAD_SIGNATURE.
    [[nodiscard]] platform::SECURITY_STATUS status() const noexcept override {
        return signature_failure_ ? platform::NTE_BAD_SIGNATURE : row().status;
    }

    [[nodiscard]] std::string display() const override {
        const auto text = fmt::runtime(row().text);
        switch (row().payload) {
            case ExportPayload::None: return std::string(row().text);
            case ExportPayload::Name: return fmt::format(text, name_);
            case ExportPayload::Number: return fmt::format(text, first_);
            case ExportPayload::Wide: return wide_ ? wide_->display() : std::string();
            case ExportPayload::Inner: return inner_ ? inner_->get().display() : std::string();
            case ExportPayload::Sizes:
            case ExportPayload::Lengths: return fmt::format(text, first_, second_);
        }
        return std::string(row().text);
    }
    [[nodiscard]] std::string debug() const override {
        switch (row().payload) {
            case ExportPayload::None: return std::string(row().name);
            case ExportPayload::Name: return fmt::format("{}({:?})", row().name, name_);
            case ExportPayload::Number: return fmt::format("{}({})", row().name, first_);
            case ExportPayload::Wide: return fmt::format("{}({})", row().name, wide_ ? wide_->debug() : "");
            case ExportPayload::Inner: return fmt::format("{}({})", row().name, inner_ ? inner_->get().debug() : "");
            case ExportPayload::Sizes:
                return fmt::format("{} {{ provided: {}, required: {} }}", row().name, first_, second_);
            case ExportPayload::Lengths:
                return fmt::format("{} {{ given: {}, expected: {} }}", row().name, first_, second_);
        }
        return std::string(row().name);
    }
    [[nodiscard]] const core::Error* source() const noexcept override {
        if (wide_) return &*wide_;
        if (inner_) return &inner_->get();
        return nullptr;
    }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<ExportError>(*this);
    }

private:
    explicit ExportError(Kind kind) noexcept : kind_(kind) {}

    Kind kind_;
    std::string name_;
    std::uint64_t first_ = 0;
    std::uint64_t second_ = 0;
    std::optional<utils::WideStringError> wide_;
    std::optional<core::InnerErrorBox> inner_;
    bool signature_failure_ = false;
};

}  // namespace velmora::ksp
