#pragma once
// The error interface lives with its lowest users, the conversion helpers; every layer
// above knows it by these names.

#include "utils/inner_error.hpp"

namespace velmora::core {

using utils::Error;
using utils::InnerErrorBox;
using utils::VelmoraInnerError;

}  // namespace velmora::core
