#pragma once
// The identity of one HSM of the cluster: its configured address, the flag the pool
// gives it, and two identifier cells that every copy shares, so that what a connect
// learns about the HSM is seen by the out-of-band task and the pool alike.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tls/tls_settings.hpp"

namespace velmora::connection {

// An optional u32, read and written whole. Every choice reads the node ids of its
// candidates, and a write only stores a value: one atomic word (the value, and a bit for its
// presence) serves as the cell's lock, so no read ever waits behind a write.
class IdentifierCell {
public:
    explicit IdentifierCell(std::optional<std::uint32_t> value = std::nullopt) : word_(encode(value)) {}

    [[nodiscard]] std::optional<std::uint32_t> read() const noexcept;
    void write(std::optional<std::uint32_t> value) noexcept;

private:
    static constexpr std::uint64_t kPresent = std::uint64_t{1} << 32;
    static constexpr std::uint64_t encode(std::optional<std::uint32_t> value) noexcept {
        return value ? kPresent | *value : 0;
    }
    std::atomic<std::uint64_t> word_;
};

class HsmInfo {
public:
    // Both identifier cells start absent and belong to this record and its copies.
    HsmInfo(std::string ip, std::uint16_t port, std::uint8_t flag = 1);
    // A record whose own new cells already hold these identifiers.
    HsmInfo(std::string ip, std::uint16_t port, std::uint8_t flag, std::optional<std::uint32_t> node_id,
            std::optional<std::uint32_t> second_id);

    [[nodiscard]] const std::string& ip() const noexcept { return ip_; }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] std::uint8_t flag() const noexcept { return flag_; }

    // Shared with every copy of this record.
    [[nodiscard]] IdentifierCell& node_id() const noexcept { return *node_id_; }
    [[nodiscard]] IdentifierCell& second_id() const noexcept { return *second_id_; }

    // HSM { IP: "10.0.0.1", Port: 1792 }
    [[nodiscard]] std::string debug() const;
    // 10.0.0.1:1792
    [[nodiscard]] std::string display() const;
    [[nodiscard]] tls::HsmAddress address() const { return tls::HsmAddress{ip_, port_}; }

    // One server: same port, and the same address text up to ASCII letter case (host
    // names are case-insensitive; in an address literal only IPv6 hex digits have case).
    friend bool operator==(const HsmInfo& a, const HsmInfo& b) noexcept;

private:
    std::string ip_;
    std::uint16_t port_;
    std::uint8_t flag_;
    std::shared_ptr<IdentifierCell> node_id_;
    std::shared_ptr<IdentifierCell> second_id_;
};

struct HsmInfoHash {
    [[nodiscard]] std::size_t operator()(const HsmInfo& info) const noexcept;
};

}  // namespace velmora::connection
