#pragma once
// The simulated HSM's key and object commands, answered from an ObjectStore: key-pair
// (EC, Ed25519, RSA, ML-DSA-44) and symmetric key generation, object search and the list of all keys, get and set
// attribute, get all attributes (size query and values), delete and tombstone, key
// information, sharing, public key export, single key hash, key data encryption and
// decryption under the internal wrapping key, import of encrypted and public keys, and
// the extraction and insertion of masked objects. The import of an encrypted key is the
// internal-wrapping-key side of the unwrap command (see install_unwrap_side).
//
// Requests are read from the request layouts (the assembler's fixed part, buffer
// descriptors and big-endian input records, or the inner command of an end-to-end
// record), never by running the client's builders; answers follow the response layouts.
//
//   sim::ObjectStore store;
//   sim::KeyHandlers keys(store);
//   keys.install(hsm);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/hsm_simulator.hpp"
#include "sim/object_store.hpp"

namespace velmora::sim {

struct KeyHandlersConfig {
    // Most handles one find-all-keys answer lists (the answer always has 980 slots).
    std::size_t find_all_keys_page = 980;
    // The 32-byte key masked objects are wrapped under; empty: one of this instance's
    // own. HSMs of one cluster share it, so an object masked on one restores on another.
    Bytes masking_key;
    // The 32-byte internal wrapping key of key data encryption and encrypted imports;
    // empty: one of this instance's own. HSMs of one cluster share it, so key data
    // encrypted on one imports on another.
    Bytes internal_key;
    // The node the key information answer names as its one entry; 0: the answer carries the
    // object class in that slot instead.
    std::uint32_t node_id = 0;
    // The nodes of the cluster whose stores hold a handle, for the key information answer's
    // entries; unset: the answer names this node alone (as above).
    std::function<std::vector<std::uint32_t>(std::uint64_t)> key_holders;
    // Called after a masked object was inserted, with the handle the request named (the
    // key it re-creates).
    std::function<void(std::uint64_t)> on_masked_insert;
    // Generated objects whose template does not set Token get the session bit in their
    // handle. Off: every handle looks persistent, as older tests expect.
    bool session_objects = false;
};

class KeyHandlers {
public:
    explicit KeyHandlers(ObjectStore& store, KeyHandlersConfig config = {});
    ~KeyHandlers();
    KeyHandlers(const KeyHandlers&) = delete;
    KeyHandlers& operator=(const KeyHandlers&) = delete;

    void install(HsmSimulator& hsm);
    // The wrap command on the internal wrapping key, for SymHandlersConfig::internal_wrapping_key.
    [[nodiscard]] Handler internal_key_wrap() const;

    // Requests whose layout could not be read (answered with RET_INVALID_INPUT).
    [[nodiscard]] std::size_t malformed_requests() const;
    // Key-pair and symmetric key generation requests received, refused ones included.
    [[nodiscard]] std::size_t generation_requests() const;
    // The next share and unshare commands are answered with these statuses, one each,
    // without touching the store.
    void answer_next_shares(std::vector<std::uint32_t> statuses);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
