#pragma once
// The calling thread's OpenSSL error queue, drained into a value when an OpenSSL call
// fails, so the failure's reasons travel with the error that reports it.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::tls {

class OpensslErrorQueue {
public:
    struct Entry {
        unsigned long code = 0;
        std::string text;  // OpenSSL's own rendering, e.g. "error:0A000086:SSL routines::certificate verify failed"
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    OpensslErrorQueue() = default;
    explicit OpensslErrorQueue(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    // Takes every entry off the calling thread's queue (oldest first); the queue is empty afterwards.
    [[nodiscard]] static OpensslErrorQueue drain();

    [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

    // Entries joined by "; " ("no OpenSSL error" when empty).
    [[nodiscard]] std::string display() const;
    // OpensslErrorQueue(["error:...", ...])
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const OpensslErrorQueue&, const OpensslErrorQueue&) = default;

private:
    std::vector<Entry> entries_;
};

}  // namespace velmora::tls
