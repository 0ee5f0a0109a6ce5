#pragma once
// The simulated HSM's management commands: connection set-up (server version, server
// information, version report, application initialisation, session authorisation,
// partition and HSM information, cluster information), login and logout, users,
// quorum tokens and values, policies, mTLS trust anchors and random data.
//
// Requests are read from the request layouts (the assembler's fixed part, buffer
// descriptors and big-endian input records, or the inner command of an end-to-end
// record) and answered from the response layouts, from in-memory state. Quorum
// approvals are checked with OpenSSL against the approver's registered public key.
//
//   sim::MgmtHandlers mgmt(sim::MgmtConfig{...});
//   mgmt.install(hsm);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/hsm_simulator.hpp"

namespace velmora::sim {

struct SimClusterNode {
    std::string hostname;
    std::uint16_t zone_id = 0;
    std::uint16_t node_id = 0;
};

struct MgmtConfig {
    // The officer that exists from the start, and its password block.
    std::string officer_name = "admin";
    Bytes officer_password;
    std::uint32_t app_handle = 0x0100;
    std::uint32_t app_flags = 2;
    std::uint32_t node_id = 1;
    // Users per list-users page at most (the client asks for 200).
    std::uint32_t users_page_limit = 200;
    std::string serial = "SIM0000001";
    std::string model = "Simulated HSM";
    std::string firmware_text = "3.4";
    std::uint8_t fips_state = 2;
    std::vector<SimClusterNode> cluster_nodes;
    std::uint32_t approval_timeout = 600;
};

// The version offer of a server version request.
struct OfferedVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
};

class MgmtHandlers {
public:
    explicit MgmtHandlers(MgmtConfig config);
    ~MgmtHandlers();
    MgmtHandlers(const MgmtHandlers&) = delete;
    MgmtHandlers& operator=(const MgmtHandlers&) = delete;

    // Registers every management handler on the simulator.
    void install(HsmSimulator& hsm);

    [[nodiscard]] std::vector<OfferedVersion> offered_versions() const;
    // Payloads of the version reports received.
    [[nodiscard]] std::vector<Bytes> version_reports() const;
    // The user logged in on a session, if any.
    [[nodiscard]] std::optional<std::string> logged_in_user(std::uint32_t session) const;
    [[nodiscard]] std::size_t user_count() const;
    [[nodiscard]] std::size_t token_count() const;
    // Requests a handler could not read (malformed layouts).
    [[nodiscard]] std::size_t malformed_requests() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
