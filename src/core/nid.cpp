/*
 * Formats an OpenSSL object number for error texts, in decimal or hexadecimal.
 */
#include "core/nid.hpp"

#include <fmt/format.h>

namespace velmora::core {

std::string Nid::display() const { return fmt::format("{}", value); }
// Pads to two digits: 6 gives Nid(0x06), 415 gives Nid(0x19F).
std::string Nid::debug() const { return fmt::format("Nid(0x{:02X})", value); }

}  // namespace velmora::core
