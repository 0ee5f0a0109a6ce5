/*
 * Builds a ClientData from the feature lists of several HSMs. collect_allowed_features starts one
 * get_client_data coroutine per connection, joins them, pairs each result with its connection's
 * display form and hands the pairs to merge_allowed_features. Each query builds a JSON command,
 * wraps it in an extension request, sends it through send_plain_on_management and unwraps the
 * answer in the reverse order. Failures travel as values in std::expected, so one HSM's failure
 * leaves the other answers usable.
 */
#include "cluster/client_data.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "async/join.hpp"
#include "codec/json_extension.hpp"
#include "connection/request_loop.hpp"
#include "core/device_errors.hpp"
#include "core/return_codes.hpp"
#include "e2e/e2e_errors.hpp"
#include "platform/log.hpp"

namespace velmora::cluster {

namespace asio = boost::asio;
using connection::HsmConnection;
using platform::LogLevel;

namespace {

using ClientDataResult = std::expected<std::vector<std::uint8_t>, ClientDataFailure>;

constexpr std::uint32_t kUnsupportedOpcodeStatus = static_cast<std::uint32_t>(core::ErrCode::ERR_UNSUPPORTED_OPCODE);

ClientDataFailure function_failed() { return core::ProviderError(core::ProviderErrorKind::FunctionFailed); }

ClientDataFailure failure_from(std::variant<core::DeviceError, core::ProviderError> part) {
    return std::visit([](auto&& e) -> ClientDataFailure { return std::move(e); }, std::move(part));
}

// The HSM's refusal of the query: device faults as such, anything else carried whole.
ClientDataFailure failure_from_firmware(core::FirmwareError error) {
    using F = core::FirmwareErrorKind;
    using D = core::DeviceErrorKind;
    // Three kinds map to a device error, which drops the firmware error itself; the default branch
    // moves the whole error into an internal provider error, so its details survive for display.
    switch (error.kind()) {
        case F::DeviceFailure: return core::DeviceError(D::DeviceError);
        case F::TokenNotPresent: return core::DeviceError(D::Disconnected);
        case F::Throttled: return core::DeviceError(D::Throttled);
        default: return core::ProviderError::internal(std::move(error));
    }
}

}  // namespace

// Being a coroutine that holds a reference, this needs the connection to outlive the await;
// get_client_data ensures that with the shared pointer in its own frame. Without a connected
// server nothing is sent and the connection error goes back as it is.
asio::awaitable<std::expected<marshaling::HsmResponse, core::HsmConnectionError>> send_plain_on_management(
    const HsmConnection& connection, marshaling::HsmRequest request) {
    auto connected = connection.get_server_connection();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return co_await send_plain_on_management(connection, std::move(*connected), std::move(request));
}

// Not a coroutine itself: it reads the time limit at the call and returns send_plain's awaitable,
// so the connection reference is not used after the return.
asio::awaitable<std::expected<marshaling::HsmResponse, core::HsmConnectionError>> send_plain_on_management(
    const HsmConnection& connection, std::shared_ptr<const connection::ConnectedHsm> connected,
    marshaling::HsmRequest request) {
    return connection::send_plain(std::move(connected), connection::CommandChannel::PlainManagement, std::move(request),
                                  connection.request_time_limit());
}

// An identifier outside the set reads as not allowed. Identifier 6, for example, gives false on
// the default set but true once an HSM has answered with {3, 6, 9}.
bool ClientData::check_server_feature(Feature feature) const {
    return features_.contains(static_cast<std::uint8_t>(feature));
}

FeatureSet ClientData::read_allowed_features() const {
    return features_;
}

std::string display(const ClientDataFailure& failure) {
    return std::visit([](const auto& e) { return e.display(); }, failure);
}

asio::awaitable<ClientDataResult> get_client_data(std::shared_ptr<HsmConnection> connection) {
    auto json = codec::create_get_client_data_request();
    if (!json) co_return std::unexpected(function_failed());
    // Only the text is moved out of json; its request_id is still needed below to process the
    // answer.
    auto request = codec::create_tarsel_ext_request(std::move(json->text));
    if (!request) co_return std::unexpected(function_failed());

    auto response = co_await send_plain_on_management(*connection, std::move(*request));
    if (!response) {
        platform::log(LogLevel::err, kClientDataLogTarget, "Failed to retrieve client data due to connection error on {}",
                      connection->display());
        co_return std::unexpected(failure_from(core::classify_connection_error(std::move(response.error()))));
    }
    // Checked before the response is unpacked, so this status counts as an answer with three
    // features. It therefore makes the merge skip the default set.
    if (response->header.status == kUnsupportedOpcodeStatus) {
        co_return std::vector<std::uint8_t>(kUnsupportedOpcodeFeatures.begin(), kUnsupportedOpcodeFeatures.end());
    }
    auto payload = codec::process_tarsel_ext_response(std::move(*response), "get client data");
    if (!payload) co_return std::unexpected(failure_from_firmware(std::move(payload.error())));
    auto features = codec::process_get_client_data_response(*payload, json->request_id);
    if (!features) co_return std::unexpected(function_failed());
    std::vector<std::uint8_t> ids;
    ids.reserve(features->size());
    for (const Feature f : *features) ids.push_back(static_cast<std::uint8_t>(f));
    co_return ids;
}

// The answers {3, 6, 9} and {0, 3} merge to {0, 3, 6, 9}. An HSM that answers with an empty list
// still counts as answered, so the result can be empty. With no outcomes at all nothing is logged
// and the default set is returned.
FeatureSet merge_allowed_features(const std::vector<ClientDataOutcome>& outcomes) {
    FeatureSet allowed;
    bool answered = false;
    for (const auto& o : outcomes) {
        if (!o.result) continue;
        answered = true;
        allowed.insert(o.result->begin(), o.result->end());
    }
    if (answered) return allowed;
    for (const auto& o : outcomes) {
        platform::log(LogLevel::err, kClientDataLogTarget, "Get client data error from connection {}: {}", o.connection,
                      display(o.result.error()));
    }
    return FeatureSet(kDefaultAllowedFeatures.begin(), kDefaultAllowedFeatures.end());
}

asio::awaitable<std::shared_ptr<ClientData>> collect_allowed_features(std::vector<std::shared_ptr<HsmConnection>> usable) {
    std::vector<asio::awaitable<ClientDataResult>> queries;
    queries.reserve(usable.size());
    for (const auto& c : usable) queries.push_back(get_client_data(c));
    auto results = co_await async::join_all(std::move(queries));

    std::vector<ClientDataOutcome> outcomes;
    outcomes.reserve(results.size());
    // Pairing by index relies on join_all giving its results in the order of the queries, which is
    // the order of usable.
    for (std::size_t i = 0; i < results.size(); ++i) outcomes.push_back({usable[i]->display(), std::move(results[i])});
    FeatureSet allowed = merge_allowed_features(outcomes);
    // Worked out again from the outcomes because the merged set alone cannot show whether it came
    // from an HSM or from the defaults.
    const bool answered =
        std::any_of(outcomes.begin(), outcomes.end(), [](const ClientDataOutcome& o) { return o.result.has_value(); });
    // The doubled braces print as literal ones around the list; the identifiers appear in the
    // unordered set's iteration order.
    platform::log(LogLevel::info, kClientDataLogTarget, "Received allowed features: {{{}}}", fmt::join(allowed, ", "));
    co_return std::make_shared<ClientData>(std::move(allowed), answered);
}

}  // namespace velmora::cluster
