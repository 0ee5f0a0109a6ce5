#pragma once
// The simulated HSM's certificate store behind the JSON extension command: objects as
// lists of attributes (kept as the client wrote them), created, found by template (an
// object matches when it holds every template attribute with the same value), read, set
// and destroyed. A search answers at most `page_size` objects and a token for the rest.
// Not thread-safe: the caller holds its handler lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::sim {

class SimCertStore {
public:
    explicit SimCertStore(std::size_t page_size = 2) : page_size_(page_size) {}
    // The answer body for a store operation's request body; none for another operation.
    [[nodiscard]] std::optional<nlohmann::json> answer(const nlohmann::json& body);
    [[nodiscard]] std::size_t size() const noexcept { return objects_.size(); }
    [[nodiscard]] std::size_t find_requests() const noexcept { return find_requests_; }

private:
    std::size_t page_size_;
    std::uint64_t next_id_ = 0x1000;
    std::map<std::uint64_t, nlohmann::json> objects_;  // attributes by type name
    std::size_t find_requests_ = 0;
};

}  // namespace velmora::sim
