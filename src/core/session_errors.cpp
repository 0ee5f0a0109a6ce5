#include "core/session_errors.hpp"

#include <fmt/format.h>

#include "utils/format.hpp"

namespace velmora::core {

namespace {

constexpr std::string_view kLocked = "<locked>";
constexpr std::string_view kWeak = "(Weak)";

std::string ephemeral_tracker(const std::optional<std::size_t>& keys) {
    std::string data(kLocked);
    if (keys) {
        data = "[";
        for (std::size_t i = 0; i < *keys; ++i) {
            if (i != 0) data += ", ";
            data += kWeak;
        }
        data += "]";
    }
    return utils::DebugStruct("Mutex").field_raw("data", data).finish();
}

std::string token_tracker(const std::optional<std::vector<QuorumService>>& services, bool poisoned) {
    std::string data(kLocked);
    if (services) {
        data = "{";
        for (std::size_t i = 0; i < services->size(); ++i) {
            if (i != 0) data += ", ";
            data += fmt::format("{}: <approved token>", name_of((*services)[i]));
        }
        data += "}";
    }
    return fmt::format("Mutex {{ data: {}, poisoned: {}, .. }}", data, poisoned);
}

}  // namespace

std::string ProviderSessionId::display() const { return fmt::format("{}", inner); }

std::string ProviderSessionId::debug() const {
    return utils::DebugStruct("ProviderSessionId").field("inner", inner).finish();
}

std::string session_debug(const SessionDebugView& view) {
    const std::string record =
        utils::DebugStruct("BreltonSessionInternal")
            .field_raw("provider_connection", kWeak)
            .field_raw("session_id", view.session_id.debug())
            .field_raw("ephemeral_key_tracker", ephemeral_tracker(view.ephemeral_keys))
            .field_raw("approved_quorum_token_tracker",
                       token_tracker(view.approved_services, view.token_tracker_poisoned))
            .field_raw("retry_strategy", view.retry_strategy ? "Some(" + *view.retry_strategy + ")" : "None")
            .finish();
    return fmt::format("{}({})", name_of(view.mode), record);
}

std::string session_record_display(ProviderSessionId id) { return "Session id: " + id.display(); }

}  // namespace velmora::core
