#include "core/error_payload.hpp"

namespace velmora::core {

std::string OpensslErrorStack::display() const {
    if (entries.empty()) return "OpenSSL error";
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ", ";
        out += e;
    }
    return out;
}

std::string OpensslErrorStack::debug() const { return utils::debug_variant("ErrorStack", entries); }

}  // namespace velmora::core
