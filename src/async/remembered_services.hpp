#pragma once
// The services of the last few execution contexts a thread looked one up in. A caller's
// thread meets the contexts of several workers in turn (each wait may take another), and
// a lookup it misses takes that context's service lock, which every thread using the
// context shares.

#include <array>
#include <cstddef>
#include <cstdint>

#include <boost/asio/execution_context.hpp>

namespace velmora::async::detail {

// Four: a caller meets about as many workers as the cluster has nodes, and two of these per
// thread keep the library's thread-local block small.
template <class Service, std::size_t N = 4>
class RememberedServices {
public:
    // The service remembered for `ctx`; null when none is, or when `generation` (counted
    // up whenever such a service is destroyed) moved since it was remembered.
    [[nodiscard]] Service* find(const boost::asio::execution_context& ctx, std::uint64_t generation) noexcept {
        if (generation != generation_) {
            entries_ = {};
            generation_ = generation;
            return nullptr;
        }
        for (const Entry& e : entries_) {
            if (e.context == &ctx) return e.service;
        }
        return nullptr;
    }
    // After find() missed, with the generation it was given.
    void remember(const boost::asio::execution_context& ctx, Service& service) noexcept {
        entries_[next_] = Entry{&ctx, &service};
        next_ = (next_ + 1) % N;
    }

private:
    struct Entry {
        const boost::asio::execution_context* context = nullptr;
        Service* service = nullptr;
    };
    std::array<Entry, N> entries_{};
    std::size_t next_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace velmora::async::detail
