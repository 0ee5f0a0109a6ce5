#pragma once
// The optional features this client may use, as the HSMs of the cluster allow them:
// asked once of every usable HSM while the cluster provider is built, merged into one
// set that lives as long as the provider, and probed before a feature-gated operation.
// The collection never fails: with no answer at all a fixed default set stands.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/client_data_commands.hpp"
#include "connection/hsm_connection.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::cluster {

inline constexpr std::string_view kClientDataLogTarget = "velmora_provider::ark1::connection::client_data";

using Feature = codec::Feature;
using FeatureSet = std::unordered_set<std::uint8_t>;

// Every named feature but InsertMaskedUserObject; Unknown is never in it.
inline constexpr std::array<std::uint8_t, 11> kDefaultAllowedFeatures = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11};
// What an HSM that does not know the query allows: EcdsaVerify, InsertMaskedUserObject,
// EcdhWithDigestKdf.
inline constexpr std::array<std::uint8_t, 3> kUnsupportedOpcodeFeatures = {3, 6, 9};

// The allowed features, fixed once built. The lock is only ever held for a probe or a
// copy, never across a wait. `answered` tells a set some HSM gave from the fallback:
// a feature that must be granted explicitly stays off on the fallback.
class ClientData {
public:
    ClientData(FeatureSet features, bool answered) : features_(std::move(features)), answered_(answered) {}

    // Whether at least one HSM answered the query.
    [[nodiscard]] bool answered() const noexcept { return answered_; }

    // Whether the cluster allows `feature`.
    [[nodiscard]] bool check_server_feature(Feature feature) const;
    // A copy of the set.
    [[nodiscard]] FeatureSet read_allowed_features() const;

private:
    // Set once, then only read: a lock would make every reader write one shared line.
    const FeatureSet features_;
    const bool answered_;
};

// The failure of one HSM's query: the device or the provider part of an operation error.
using ClientDataFailure = std::variant<core::DeviceError, core::ProviderError>;
[[nodiscard]] std::string display(const ClientDataFailure& failure);

// One HSM's allowed features (identifiers in the answer's order, repeats kept), asked
// on the management connection without the end-to-end layer within the connection's
// request time limit. An HSM that does not know the query (status 7) allows
// kUnsupportedOpcodeFeatures. A connection failure logs ERROR "Failed to retrieve client
// data due to connection error on {}"; a request or answer the codec refuses is a failed
// function.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, ClientDataFailure>> get_client_data(
    std::shared_ptr<connection::HsmConnection> connection);

// A JSON extension command's round trip on the management connection's own dispatcher,
// outside the end-to-end layer, within the connection's request time limit.
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::HsmResponse, core::HsmConnectionError>>
send_plain_on_management(const connection::HsmConnection& connection, marshaling::HsmRequest request);
// The same on the connected record the caller took.
[[nodiscard]] boost::asio::awaitable<std::expected<marshaling::HsmResponse, core::HsmConnectionError>>
send_plain_on_management(const connection::HsmConnection& connection,
                         std::shared_ptr<const connection::ConnectedHsm> connected, marshaling::HsmRequest request);

// One HSM's outcome, with the connection's display form.
struct ClientDataOutcome {
    std::string connection;
    std::expected<std::vector<std::uint8_t>, ClientDataFailure> result;
};

// The union of the answers when at least one HSM answered (failures are then not
// logged); otherwise one ERROR "Get client data error from connection {}: {}" per
// failed HSM, in order, and kDefaultAllowedFeatures.
[[nodiscard]] FeatureSet merge_allowed_features(const std::vector<ClientDataOutcome>& outcomes);

// Asks every connection at once (the caller passes the usable ones, in pool order),
// merges the outcomes and logs INFO "Received allowed features: {}". The result is
// answered when any HSM answered.
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<ClientData>> collect_allowed_features(
    std::vector<std::shared_ptr<connection::HsmConnection>> usable);

}  // namespace velmora::cluster
