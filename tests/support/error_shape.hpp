#pragma once
// A failure as one short text for table tests: the error's variant, then the kind of
// each of `Blocks` it carries ("KeyUsage/KeyFunctionNotPermitted"); "ok" for a success,
// "ok:<value>" for a success with a number.

#include <expected>
#include <string>

namespace velmora::test_support {

template <class... Blocks, class E>
std::string error_shape(const E& e) {
    std::string out(e.name());
    const auto add = [&]<class B>() {
        if (const auto* block = e.template payload_as<B>()) out += "/" + std::string(block->name());
    };
    (add.template operator()<Blocks>(), ...);
    return out;
}

template <class... Blocks, class E>
std::string error_shape(const std::expected<void, E>& r) {
    return r ? "ok" : error_shape<Blocks...>(r.error());
}

template <class... Blocks, class T, class E>
std::string error_shape(const std::expected<T, E>& r) {
    return r ? "ok:" + std::to_string(*r) : error_shape<Blocks...>(r.error());
}

}  // namespace velmora::test_support
