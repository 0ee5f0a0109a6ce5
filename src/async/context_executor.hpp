/*
 * Wraps each submitted function together with a shared reference to the context, then passes the
 * wrapper to the inner executor. When the wrapper is called or destroyed, it opens a scope around
 * the function's run or its destruction. Executors derived through require or prefer carry the
 * same context, so it survives Asio's property adaptation.
 */
#pragma once
// Executor adapter that installs a task's log context on the worker thread around
// everything it runs, and around the destruction of work it never ran (shutdown).
// Internal to this layer: users see it only inside a boost::asio::any_io_executor.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "async/log_context.hpp"

namespace velmora::async::detail {

// Installs a context on this thread for its lifetime, restoring the previous one.
class LogContextScope {
public:
    // Takes a plain pointer and no share of ownership, so whoever opens the scope must keep the
    // context alive until it closes.
    explicit LogContextScope(const TaskLogContext* ctx) noexcept;
    ~LogContextScope();
    LogContextScope(const LogContextScope&) = delete;
    LogContextScope& operator=(const LogContextScope&) = delete;

private:
    const TaskLogContext* previous_;
};

template <class F>
class WithLogContext {
public:
    WithLogContext(std::shared_ptr<const TaskLogContext> ctx, F f) : ctx_(std::move(ctx)), f_(std::move(f)) {}
    // A moved-from optional still holds a value, so it is reset here; otherwise the source's
    // destructor would open a scope just to destroy an empty husk.
    WithLogContext(WithLogContext&& o) noexcept(std::is_nothrow_move_constructible_v<F>)
        : ctx_(std::move(o.ctx_)), f_(std::move(o.f_)) {
        o.f_.reset();
    }
    WithLogContext& operator=(WithLogContext&&) = delete;
    ~WithLogContext() {
        if (!f_) return;
        LogContextScope scope(ctx_.get());
        f_.reset();
    }

    void operator()() {
        LogContextScope scope(ctx_.get());
        // Declared after the scope, the local is destroyed before it, so the function's captures
        // also die under the context, even when the call throws. With f_ emptied first, the
        // destructor finds nothing left to do.
        F f = std::move(*f_);
        f_.reset();
        std::move(f)();
    }

private:
    std::shared_ptr<const TaskLogContext> ctx_;
    std::optional<F> f_;
};

class LogContextExecutor {
public:
    LogContextExecutor(boost::asio::any_io_executor inner, std::shared_ptr<const TaskLogContext> ctx) noexcept
        : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

    [[nodiscard]] const boost::asio::any_io_executor& inner() const noexcept { return inner_; }
    [[nodiscard]] const std::shared_ptr<const TaskLogContext>& context() const noexcept { return ctx_; }

    template <class F>
    void execute(F&& f) const {
        inner_.execute(WithLogContext<std::decay_t<F>>(ctx_, std::forward<F>(f)));
    }

    template <class Property>
        requires boost::asio::can_query<const boost::asio::any_io_executor&, const Property&>::value
    decltype(auto) query(const Property& p) const {
        return boost::asio::query(inner_, p);
    }

    // Wraps the adapted inner executor again; returning it bare would drop the context from
    // everything submitted through it.
    template <class Property>
        requires boost::asio::can_require<const boost::asio::any_io_executor&, const Property&>::value
    LogContextExecutor require(const Property& p) const {
        return LogContextExecutor(boost::asio::require(inner_, p), ctx_);
    }

    template <class Property>
        requires boost::asio::can_prefer<const boost::asio::any_io_executor&, const Property&>::value
    LogContextExecutor prefer(const Property& p) const {
        return LogContextExecutor(boost::asio::prefer(inner_, p), ctx_);
    }

    // Contexts compare by pointer: two executors over one inner executor but with separate context
    // objects are unequal, even if the contents match.
    friend bool operator==(const LogContextExecutor& a, const LogContextExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.ctx_ == b.ctx_;
    }
    friend bool operator!=(const LogContextExecutor& a, const LogContextExecutor& b) noexcept { return !(a == b); }

private:
    boost::asio::any_io_executor inner_;
    std::shared_ptr<const TaskLogContext> ctx_;
};

}  // namespace velmora::async::detail
