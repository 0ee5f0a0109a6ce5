/*
 * Turns a refused pointer and count into text, one form for people and one for diagnostics, both
 * chosen by kind_. The null-pointer forms leave out max_, which that kind stores as 0.
 */
#include "utils/slice.hpp"

#include <fmt/format.h>

#include "utils/format.hpp"

namespace velmora::utils {

std::string SliceFromRawError::display() const {
    switch (kind_) {
        case Kind::InvalidLengthForNullPointer:
            return fmt::format("Length for null pointer is expected to be 0. Found `{}`", found_);
        case Kind::TooManyItems:
            return fmt::format("Expected number of items to be less than `{}`. Found `{}`", max_, found_);
    }
    // Reached only if kind_ holds none of the enumerators.
    return {};
}

std::string SliceFromRawError::debug() const {
    switch (kind_) {
        case Kind::InvalidLengthForNullPointer: return debug_variant("InvalidLengthForNullPointer", found_);
        case Kind::TooManyItems: return debug_variant("TooManyItems", found_, max_);
    }
    return {};
}

}  // namespace velmora::utils
