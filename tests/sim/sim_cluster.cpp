/*
 * Runs several simulated HSMs in one process and writes the configuration a client needs to reach
 * them. The constructor prepares one configuration per node, then starts the nodes in order: the
 * first picks the port and the others must get the same one, or all of them start again. Each node
 * bundles an object store, the command handlers that work on it and the simulator that feeds them.
 * The accessors reach into these bundles by node index. Nodes share keys through a common handle
 * source and masking key, and the destructor stops every simulator before any store is freed.
 */
#include "sim/sim_cluster.hpp"

#include <fstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "sim/handlers_asym.hpp"
#include "sim/handlers_key_cache.hpp"
#include "sim/handlers_sym.hpp"

namespace velmora::sim {

namespace {

// Tries with fresh ports when another program holds the first node's port on another
// node's address.
constexpr int kPortAttempts = 20;

// Each call draws 32 new random bytes, so a key the nodes must share is drawn once and handed to
// each of them.
Bytes cluster_masking_key() {
    Bytes key(32);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw std::runtime_error("RAND_bytes");
    return key;
}

std::string node_address(std::size_t i, bool ipv6) {
    if (ipv6 && i == 0) return "::1";
    return fmt::format("127.0.0.{}", i + 1);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Only the two per-node settings differ between nodes; everything else follows from the PKI.
E2eServer::Options e2e_options(const TestPki& pki, const SimNodeConfig& node) {
    auto options = E2eServer::Options::from(pki);
    options.e2e_session_handle_step = node.e2e_session_handle_step;
    options.require_client_certificate = node.e2e_requires_client_certificate;
    return options;
}

// The wrap command on the internal wrapping key goes to the key handlers, which hold it.
SymHandlersConfig with_internal_key_wrap(SymHandlersConfig config, const KeyHandlers& keys) {
    // A wrapping key set through the node's configuration wins; the key handlers' own is only the
    // default.
    if (!config.internal_wrapping_key) config.internal_wrapping_key = keys.internal_key_wrap();
    return config;
}

}  // namespace

// Members are initialised in the order they are declared, and the constructor relies on it:
// `config` before the handlers that read it, `own_store` before `store`, which may point into it,
// and `keys` before `sym`, which takes the internal wrapping key from it. Keep that order when
// adding a member.
struct SimCluster::Node {
    Node(const TestPki& pki, std::string address, std::uint16_t port, SimNodeConfig c, ObjectStore* shared,
         const std::shared_ptr<HandleSource>& handles)
        : host(std::move(address)),
          config(std::move(c)),
          own_store(shared == nullptr ? std::make_unique<ObjectStore>(handles) : nullptr),
          store(shared == nullptr ? own_store.get() : shared),
          mgmt(config.mgmt),
          keys(*store, config.keys),
          sym(*store, with_internal_key_wrap(config.sym, keys)),
          asym(*store),
          e2e(e2e_options(pki, config)),
          find(*store) {
        auto options = HsmSimulator::Options::from(pki);
        options.bind_address = host;
        // 0 lets the system choose a free port, which the cluster then reads back from the first
        // node.
        options.port = port;
        options.client_ca_pems.insert(options.client_ca_pems.end(), config.more_client_ca_pems.begin(),
                                      config.more_client_ca_pems.end());
        // With mTLS enforced, the handshake admits only clients a registered anchor signed.
        options.admit_client = [handlers = &mgmt](const std::string& pem) { return handlers->admits_client_certificate(pem); };
        options.on_thread_start = config.on_thread_start;
        hsm = std::make_unique<HsmSimulator>(std::move(options));
        hsm->set_request_layer(refusals.around(e2e.layer()));
        mgmt.install(*hsm);
        keys.install(*hsm);
        sym.install(*hsm);
        // The lambda keeps a pointer to this node. That holds because nodes live behind
        // unique_ptr, so they do not move when the cluster's vector grows.
        asym.check_key_owners([this](std::uint32_t session) { return mgmt.logged_in_user_id(session); });
        asym.install(*hsm);
        key_cache.install(*hsm);
        find.install(*hsm);
    }

    std::string host;
    SimNodeConfig config;
    // Null when the cluster has a shared store; `store` is the pointer to use in both cases.
    std::unique_ptr<ObjectStore> own_store;
    ObjectStore* store;
    MgmtHandlers mgmt;
    KeyHandlers keys;
    SymHandlers sym;
    AsymHandlers asym;
    E2eServer e2e;
    KeyCacheHandlers key_cache;
    FindHandlers find;
    CommandRefusals refusals;
    // Last: stopped first, while the handlers it calls still exist.
    std::unique_ptr<HsmSimulator> hsm;
};

SimCluster::SimCluster(const TestPki& pki, Options options) : pki_(pki) {
    // The index ends up in the last part of the address, so node 254 is 127.0.0.254.
    if (options.nodes == 0 || options.nodes > 254) throw std::invalid_argument("a simulated cluster has 1 to 254 nodes");
    // Both keys are drawn once, outside the loop, so that every node gets the same pair of values.
    const Bytes masking_key = cluster_masking_key();
    const Bytes internal_key = cluster_masking_key();
    std::vector<SimClusterNode> members;
    for (std::size_t i = 0; i < options.nodes; ++i) {
        members.push_back({node_address(i, options.ipv6), 0, static_cast<std::uint16_t>(i + 1)});
    }
    std::vector<SimNodeConfig> configs(options.nodes);
    for (std::size_t i = 0; i < options.nodes; ++i) {
        SimNodeConfig& c = configs[i];
        c.mgmt.node_id = static_cast<std::uint32_t>(i + 1);
        c.mgmt.serial = fmt::format("SIM{:07}", i + 1);
        c.mgmt.cluster_nodes = members;
        c.keys.masking_key = masking_key;
        c.mgmt.user_masking_key = masking_key;
        c.keys.internal_key = internal_key;
        c.keys.node_id = static_cast<std::uint32_t>(i + 1);
        // Looks through the nodes at the time of the call, not when the configuration is made, as
        // `nodes_` is still empty here. With a shared store, a key found on one node is reported
        // for all of them.
        c.keys.key_holders = [this](std::uint64_t handle) {
            std::vector<std::uint32_t> holders;
            for (std::size_t n = 0; n < nodes_.size(); ++n) {
                if (nodes_[n]->store->object(handle)) holders.push_back(nodes_[n]->config.keys.node_id);
            }
            return holders;
        };
        // Runs after the defaults are set, so whatever it changes stays. It is called once per
        // node, even when the start below takes several attempts.
        if (options.configure) options.configure(i, c);
    }
    // A shared store is made with a handle source of its own; the common source below serves only
    // nodes that have their own stores.
    if (options.shared_store) shared_store_ = std::make_unique<ObjectStore>();
    // One handle names one key on every node, as the masked objects that copy keys need.
    const auto handles = std::make_shared<HandleSource>();

    for (int attempt = 1;; ++attempt) {
        // A failed attempt may leave some nodes listening on the old port. With three nodes, if
        // node 0 got port 40001 and node 1 finds it taken, node 0 is dropped too and port 0 asks
        // for a new one.
        nodes_.clear();
        port_ = 0;
        std::size_t i = 0;
        try {
            for (; i < options.nodes; ++i) {
                // `configs[i]` is copied, not moved, because another attempt may need it again. A
                // node whose constructor throws never enters `nodes_`.
                nodes_.push_back(
                    std::make_unique<Node>(pki, members[i].hostname, port_, configs[i], shared_store_.get(), handles));
                if (i == 0) port_ = nodes_.front()->hsm->port();
            }
            return;
        } catch (const boost::system::system_error&) {
            // The first node takes any free port: its failure is not a collision.
            if (i == 0 || attempt == kPortAttempts) throw;
        }
    }
}

SimCluster::~SimCluster() {
    // Every node's threads end before any store goes: a node's answer may read the others'.
    for (auto& node : nodes_) node->hsm.reset();
}

// Tries a real bind to ::1 on any free port; the listener closes again on return.
bool SimCluster::ipv6_loopback_available() {
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor listener(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 0));
        return true;
    } catch (const boost::system::system_error&) {
        return false;
    }
}

std::size_t SimCluster::size() const noexcept { return nodes_.size(); }
std::uint16_t SimCluster::port() const noexcept { return port_; }
// Here and in the accessors below, an index past the last node throws std::out_of_range.
std::string SimCluster::host(std::size_t i) const { return nodes_.at(i)->host; }
std::uint32_t SimCluster::node_id(std::size_t i) const { return nodes_.at(i)->config.mgmt.node_id; }
std::string SimCluster::serial(std::size_t i) const { return nodes_.at(i)->config.mgmt.serial; }

HsmSimulator& SimCluster::hsm(std::size_t i) { return *nodes_.at(i)->hsm; }
MgmtHandlers& SimCluster::mgmt(std::size_t i) { return nodes_.at(i)->mgmt; }
KeyHandlers& SimCluster::keys(std::size_t i) { return nodes_.at(i)->keys; }
E2eServer& SimCluster::e2e(std::size_t i) { return nodes_.at(i)->e2e; }
SymHandlers& SimCluster::sym(std::size_t i) { return nodes_.at(i)->sym; }
AsymHandlers& SimCluster::asym(std::size_t i) { return nodes_.at(i)->asym; }
ObjectStore& SimCluster::store(std::size_t i) { return *nodes_.at(i)->store; }
KeyCacheHandlers& SimCluster::key_cache(std::size_t i) { return nodes_.at(i)->key_cache; }
FindHandlers& SimCluster::find(std::size_t i) { return nodes_.at(i)->find; }
CommandRefusals& SimCluster::refusals(std::size_t i) { return nodes_.at(i)->refusals; }

// Copies the key and, if it has one, its other half. A false return can leave copies made so far
// in place. Calling it again is harmless, since a store that already holds the key under that
// handle keeps it as it is.
bool SimCluster::copy_to_every_node(std::size_t from, std::uint64_t handle) {
    ObjectStore& source = store(from);
    const auto object = source.object(handle);
    if (!object) return false;
    std::vector<std::uint64_t> handles{handle};
    if (object->pair_handle != 0) handles.push_back(object->pair_handle);
    for (std::size_t i = 0; i < size(); ++i) {
        // Compares stores rather than indexes, so with a shared store there is nothing to copy and
        // the call succeeds.
        if (&store(i) == &source) continue;
        for (const std::uint64_t h : handles) {
            // The object is missing here when the pair's other half has been destroyed on the
            // source node; the copy then fails.
            auto copy = source.object(h);
            if (!copy || !store(i).insert(std::move(*copy), source.evp_pkey(h), source.stored_bytes(h))) return false;
        }
    }
    return true;
}

// Only the simulator stops; the node's store, handlers and configuration stay in memory.
void SimCluster::stop(std::size_t i) { hsm(i).stop(); }
void SimCluster::restart(std::size_t i) { hsm(i).restart(); }

SimClusterConfig SimCluster::write_config(const std::filesystem::path& dir, std::optional<std::vector<std::size_t>> nodes,
                                          const std::string& options) const {
    std::filesystem::create_directories(dir / "ca");
    write_text(dir / "hsm-ca.pem", pki_.ca.cert_pem());
    // The same CA certificate is written twice because the configuration names it both as a file
    // and through a folder.
    write_text(dir / "ca" / "hsm-ca.pem", pki_.ca.cert_pem());
    write_text(dir / "client.pem", pki_.client.cert_pem);
    write_text(dir / "client.key", pki_.client.key_pem);

    // Only an absent list means every node; an empty one gives a configuration without servers.
    if (!nodes) {
        nodes.emplace();
        for (std::size_t i = 0; i < size(); ++i) nodes->push_back(i);
    }
    nlohmann::json servers = nlohmann::json::array();
    for (std::size_t i : *nodes) {
        nlohmann::json server = nlohmann::json::object();
        server["hostname"] = host(i);
        server["port"] = port_;
        server["enable"] = true;
        servers.push_back(std::move(server));
    }
    nlohmann::json cluster = nlohmann::json::object();
    cluster["hsm_ca_file"] = (dir / "hsm-ca.pem").string();
    cluster["ca_cert_path"] = (dir / "ca").string();
    cluster["client_cert_path"] = (dir / "client.pem").string();
    cluster["client_key_path"] = (dir / "client.key").string();
    cluster["servers"] = std::move(servers);
    // Text that is not valid JSON throws here, after the PKI files are written but before the
    // configuration file is.
    if (!options.empty()) cluster["options"] = nlohmann::json::parse(options);
    nlohmann::json entry = nlohmann::json::object();
    entry["type"] = "ark1";
    entry["cluster"] = std::move(cluster);
    nlohmann::json document = nlohmann::json::object();
    document["clusters"] = nlohmann::json::array();
    document["clusters"].push_back(std::move(entry));

    // The caller gets back exactly the text that goes into the file, indented by two spaces.
    SimClusterConfig written{dir / "velmora_ksp.json", document.dump(2)};
    write_text(written.path, written.text);
    return written;
}

}  // namespace velmora::sim
