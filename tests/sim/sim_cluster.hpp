#pragma once
// Several simulated HSMs that form one cluster: node i listens on 127.0.0.(i+1) (node 0
// on ::1 with `ipv6`), all on one port, as a cluster's members do. Each node answers the
// set-up, management, key, symmetric and asymmetric commands; its server information
// carries its node id (i + 1), its cluster information lists every node, and its serial
// is "SIM000000<i+1>". The nodes share one masking key, so an object masked on one
// node restores on another, one source of handles, so a new key's handle is free on every
// other node, and optionally one object store. The asymmetric commands use a key that
// has an owner only for its owner and the users it is shared with.
//
//   sim::SimCluster cluster(pki, {.nodes = 2});
//   auto config = cluster.write_config(dir);   // PKI files and a configuration naming both nodes
//   cluster.stop(1);                           // node 1 is down: connects refused
//   cluster.restart(1);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/e2e_server.hpp"
#include "sim/handlers_key_cache.hpp"
#include "sim/handlers_asym.hpp"
#include "sim/handlers_find.hpp"
#include "sim/handlers_keys.hpp"
#include "sim/handlers_sym.hpp"
#include "sim/handlers_mgmt.hpp"
#include "sim/handlers_refusals.hpp"
#include "sim/handlers_sym.hpp"
#include "sim/hsm_simulator.hpp"
#include "sim/object_store.hpp"
#include "sim/test_pki.hpp"

// Options are written naming only the fields they set; GCC 12 warns about the rest.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::sim {

// What one node starts with; SimCluster::Options::configure may change it.
struct SimNodeConfig {
    MgmtConfig mgmt;
    KeyHandlersConfig keys;
    SymHandlersConfig sym;
    // Each new end-to-end session of the node gets a handle this much above the last, so
    // a node's two connections carry different handles, as an HSM's do.
    std::uint32_t e2e_session_handle_step = 0x10;
    // The node's end-to-end sessions ask the client for a certificate.
    bool e2e_requires_client_certificate = false;
    // Issuers of client certificates the node's TLS server trusts besides the test CA.
    std::vector<std::string> more_client_ca_pems;
    // Run first on each of the node's threads.
    std::function<void()> on_thread_start;
};

// A configuration file as written, and its text.
struct SimClusterConfig {
    std::filesystem::path path;
    std::string text;
};

class SimCluster {
public:
    struct Options {
        std::size_t nodes = 2;
        bool shared_store = false;  // one object store behind every node
        bool ipv6 = false;          // node 0 listens on ::1 (see ipv6_loopback_available)
        // Called for each node before it starts (e.g. its allowed features, FIPS state,
        // or a masking key of its own).
        std::function<void(std::size_t node, SimNodeConfig&)> configure;
    };

    // Throws when the nodes cannot listen (e.g. ::1 missing).
    SimCluster(const TestPki& pki, Options options);
    ~SimCluster();
    SimCluster(const SimCluster&) = delete;
    SimCluster& operator=(const SimCluster&) = delete;

    // Whether this machine can listen on ::1.
    [[nodiscard]] static bool ipv6_loopback_available();

    [[nodiscard]] std::size_t size() const noexcept;
    // The port every node listens on.
    [[nodiscard]] std::uint16_t port() const noexcept;
    // The address node i listens on, as a configuration names it ("127.0.0.2", "::1").
    [[nodiscard]] std::string host(std::size_t i) const;
    [[nodiscard]] std::uint32_t node_id(std::size_t i) const;
    [[nodiscard]] std::string serial(std::size_t i) const;

    [[nodiscard]] HsmSimulator& hsm(std::size_t i);
    [[nodiscard]] MgmtHandlers& mgmt(std::size_t i);
    [[nodiscard]] KeyHandlers& keys(std::size_t i);
    [[nodiscard]] E2eServer& e2e(std::size_t i);
    // Node i's symmetric and asymmetric command handlers (their record of operations).
    [[nodiscard]] SymHandlers& sym(std::size_t i);
    [[nodiscard]] AsymHandlers& asym(std::size_t i);
    // Node i's objects (the same store for every node with `shared_store`).
    [[nodiscard]] ObjectStore& store(std::size_t i);
    // Node i's server key cache.
    [[nodiscard]] KeyCacheHandlers& key_cache(std::size_t i);
    // Node i's search by handle.
    [[nodiscard]] FindHandlers& find(std::size_t i);
    // Node i's refusals of chosen commands.
    [[nodiscard]] CommandRefusals& refusals(std::size_t i);

    // Test set-up: the object under `handle` on node `from` (with the other half of its pair)
    // copied to every other node's store under the same handle, as a replicated key is;
    // false when a node holds another object there.
    bool copy_to_every_node(std::size_t from, std::uint64_t handle);

    // Node i goes down (listener closed, open connections reset) / listens again.
    void stop(std::size_t i);
    void restart(std::size_t i);

    // Writes the test PKI's CA and client credential under `dir`, and a configuration
    // file (dir / "velmora_ksp.json") with one cluster of type "ark1" whose servers are
    // the nodes `nodes` (default: every node). `options`, when not empty, is the JSON
    // object text of that cluster's "options".
    SimClusterConfig write_config(const std::filesystem::path& dir, std::optional<std::vector<std::size_t>> nodes = {},
                                  const std::string& options = {}) const;

    struct Node;

private:
    const TestPki& pki_;
    std::unique_ptr<ObjectStore> shared_store_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::uint16_t port_ = 0;
};

}  // namespace velmora::sim
