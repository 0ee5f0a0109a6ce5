#pragma once
// Failure of reading or writing the configuration document: the reader's or
// writer's message, position included for reading.

#include <string>

#include "core/inner_error.hpp"

namespace velmora::config {

class ConfigError final : public core::VelmoraInnerError {
public:
    enum class Kind { Read, Write };

    ConfigError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

    [[nodiscard]] std::string display() const override { return message_; }
    [[nodiscard]] std::string debug() const override;
    // A bad configuration says nothing about an HSM connection and does not heal by retrying.
    [[nodiscard]] bool should_track_error_metric() const noexcept override { return false; }
    [[nodiscard]] bool is_retryable() const noexcept override { return false; }
    [[nodiscard]] std::unique_ptr<core::VelmoraInnerError> clone() const override {
        return std::make_unique<ConfigError>(*this);
    }

private:
    Kind kind_;
    std::string message_;
};

}  // namespace velmora::config
