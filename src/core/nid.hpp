#pragma once
// An OpenSSL object number (NID) as errors print it.

#include <string>

#include "core/error_catalog.hpp"

namespace velmora::core {

// An OpenSSL object identifier. Texts name it by number; its debug form is
// Nid(0x19F).
struct Nid {
    int value = 0;

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
};

}  // namespace velmora::core
