#pragma once
// A computation that runs at most once, shared by several holders.
//
//   SharableMaybeDoneFuture<Checked> check(validate_key(...));  // nothing runs yet
//   auto copy = check;                                          // same computation
//   std::optional<Checked> r = co_await copy.poll();
//
// The first holder to poll() runs the computation inside its own coroutine; holders
// that poll meanwhile wait (suspended, never blocking a thread) and every holder,
// first or later, receives a copy of the same output. A failure that is part of the
// output (e.g. std::expected) reaches every holder alike.
//
// The result is empty only when the run was abandoned: the holder running it was
// cancelled or destroyed half-way. The computation is then never completed and every
// waiting or later holder receives the empty result.
//
// Thread safety: copies may be polled from any threads and executors at once. The
// computation makes progress only while the running holder is being driven.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/wait_queue.hpp"

namespace velmora::async {

namespace detail {

template <class T>
class OnceState final : public WaitCore {
public:
    enum class Phase { Holding, Running, Done, Abandoned };
    explicit OnceState(boost::asio::awaitable<T> c) : computation(std::move(c)) {}
    explicit OnceState(std::nullopt_t) {}

    std::optional<boost::asio::awaitable<T>> computation;
    Phase phase = Phase::Holding;
    std::optional<T> output;
    WaitQueue waiters;
};

template <class T>
boost::asio::awaitable<std::optional<T>> once_poll(std::shared_ptr<OnceState<T>> s) {
    using Phase = typename OnceState<T>::Phase;
    std::optional<boost::asio::awaitable<T>> mine;
    {
        std::lock_guard lock(s->mutex);
        if (s->phase == Phase::Holding) {
            mine = std::move(s->computation);
            s->computation.reset();
            s->phase = Phase::Running;
        }
    }
    if (!mine) {
        auto ready = [&] { return s->phase != Phase::Running; };
        if (!ready_now(*s, ready)) co_await wait_until(*s, s->waiters, 0, ready);
        std::lock_guard lock(s->mutex);
        co_return s->phase == Phase::Done ? s->output : std::nullopt;  // empty: abandoned
    }

    // Marks the run abandoned unless it finished: covers an exception (cancellation)
    // and the destruction of this frame while the computation is suspended.
    struct Abandon {
        OnceState<T>* s;
        bool finished = false;
        ~Abandon() {
            if (finished) return;
            detail::CoreLock lock(*s);
            s->phase = Phase::Abandoned;
            s->waiters.wake_all();
        }
    } abandon{s.get()};

    T out = co_await std::move(*mine);
    mine.reset();  // the finished computation goes before the others are told
    {
        detail::CoreLock lock(*s);
        abandon.finished = true;
        try {
            s->output.emplace(out);
            s->phase = Phase::Done;
        } catch (...) {
            s->phase = Phase::Abandoned;
            s->waiters.wake_all();
            throw;
        }
        s->waiters.wake_all();
    }
    co_return std::optional<T>(std::move(out));
}

}  // namespace detail

// Copies share one computation and its one output. T must be copyable.
template <class T>
class SharableMaybeDoneFuture {
public:
    // Takes the computation over; nothing runs until the first poll().
    explicit SharableMaybeDoneFuture(boost::asio::awaitable<T> computation)
        : s_(std::make_shared<detail::OnceState<T>>(std::move(computation))) {}
    // Holds an output its maker computed already: every poll answers it at once.
    SharableMaybeDoneFuture(std::in_place_t, T output) : s_(std::make_shared<detail::OnceState<T>>(std::nullopt)) {
        s_->phase = detail::OnceState<T>::Phase::Done;
        s_->output.emplace(std::move(output));
    }

    // The computation's output (a copy for every holder), or nullopt when its run
    // was abandoned.
    [[nodiscard]] boost::asio::awaitable<std::optional<T>> poll() const { return detail::once_poll(s_); }

private:
    std::shared_ptr<detail::OnceState<T>> s_;
};

}  // namespace velmora::async
