#pragma once
// A TCP socket whose read tells the reactor when it drained the socket. Asio's own read counts
// the socket as emptied only at the end of the stream, so the read that follows a short one
// first receives again, finds nothing (EAGAIN) and only then waits, as a separate step; a wait
// for readability instead re-arms epoll with an epoll_ctl each time. Here a read that left
// room in its buffer receives once more at once: nothing there (EAGAIN) means it took all
// there was, and the next read waits for the reactor's next report (its registration is
// edge-triggered, and every arrival reports). That second receive is not saved: the end of the
// stream or a reset behind the bytes needs a receive of its own, and the reactor may already
// have taken their report, with the bytes', before the read. An end found so is kept for the
// next read, which completes with it at once. Everything else about the read is Asio's: its
// speculative first try while the socket may hold bytes, its executor, allocator and
// per-operation cancellation.

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

namespace velmora::async {

namespace draining_detail {

namespace ad = boost::asio::detail;

// Asio's receive, but a read that did not fill its buffer reports the socket exhausted once a
// second receive finds nothing; an end that receive finds is kept in `held_end` for the next read.
template <class Handler, class IoExecutor>
class ReadOp : public ad::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(ReadOp);

    ReadOp(ad::socket_type socket, boost::asio::mutable_buffer buffer, boost::system::error_code* held_end,
           Handler& handler, const IoExecutor& io_ex)
        : ad::reactor_op(boost::system::error_code(), &ReadOp::do_perform, &ReadOp::do_complete),
          socket_(socket),
          buffer_(buffer),
          held_end_(held_end),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    static status do_perform(ad::reactor_op* base) {
        auto* o = static_cast<ReadOp*>(base);
        if (!ad::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), 0, true, o->ec_,
                                                o->bytes_transferred_)) {
            return not_done;
        }
        if (o->ec_) return done_and_exhausted;
        if (o->bytes_transferred_ == o->buffer_.size()) return done;
        boost::system::error_code end;
        std::size_t more = 0;
        auto* rest = static_cast<char*>(o->buffer_.data()) + o->bytes_transferred_;
        if (!ad::socket_ops::non_blocking_recv1(o->socket_, rest, o->buffer_.size() - o->bytes_transferred_, 0, true,
                                                end, more)) {
            return done_and_exhausted;
        }
        o->bytes_transferred_ += more;
        if (end) *o->held_end_ = end;
        return done;
    }

    static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<ReadOp*>(base);
        ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
        ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler leaves the operation's memory before it is called: it may own that memory.
        ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
        p.h = boost::asio::detail::addressof(handler.handler_);
        p.reset();
        if (owner) {
            ad::fenced_block b(ad::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

private:
    ad::socket_type socket_;
    boost::asio::mutable_buffer buffer_;
    boost::system::error_code* held_end_;
    Handler handler_;
    ad::handler_work<Handler, IoExecutor> work_;
};

// A cancellation slot's handler: cancels the read it was emplaced for.
class ReadCancellation {
public:
    ReadCancellation(ad::reactor* reactor, ad::reactor::per_descriptor_data* data, ad::socket_type socket) noexcept
        : reactor_(reactor), data_(data), socket_(socket) {}
    void operator()(boost::asio::cancellation_type_t type) {
        using C = boost::asio::cancellation_type;
        if (!!(type & (C::terminal | C::partial | C::total))) {
            reactor_->cancel_ops_by_key(socket_, *data_, ad::reactor::read_op, this);
        }
    }

private:
    ad::reactor* reactor_;
    ad::reactor::per_descriptor_data* data_;
    ad::socket_type socket_;
};

}  // namespace draining_detail

class DrainingSocket : public boost::asio::ip::tcp::socket {
public:
    using Base = boost::asio::ip::tcp::socket;
    using Base::basic_stream_socket;
    explicit DrainingSocket(Base&& socket) noexcept : Base(std::move(socket)) {}
    DrainingSocket(DrainingSocket&&) noexcept = default;
    DrainingSocket& operator=(DrainingSocket&&) noexcept = default;

    // Reads what the socket holds into `buffer` (not empty), completing with
    // void(error_code, std::size_t) as async_read_some does.
    template <class Handler>
    void async_read_draining(boost::asio::mutable_buffer buffer, Handler&& h) {
        namespace ad = boost::asio::detail;
        using H = std::decay_t<Handler>;
        using Op = draining_detail::ReadOp<H, executor_type>;
        H handler(std::forward<Handler>(h));
        auto& impl = impl_.get_implementation();
        const executor_type& io_ex = impl_.get_executor();
        // Looked up once: the registry's lookup takes a lock.
        if (reactor_ == nullptr) {
            reactor_ = &boost::asio::use_service<ad::reactor>(boost::asio::query(io_ex, boost::asio::execution::context));
        }
        ad::reactor& reactor = *reactor_;
        const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        typename Op::ptr p = {boost::asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(impl.socket_, buffer, &held_end_, handler, io_ex);
        // The end the last read found behind its bytes.
        if (held_end_) {
            p.p->ec_ = std::exchange(held_end_, {});
            reactor.post_immediate_completion(p.p, is_continuation);
            p.v = p.p = nullptr;
            return;
        }
        if (slot.is_connected()) {
            p.p->cancellation_key_ =
                &slot.template emplace<draining_detail::ReadCancellation>(&reactor, &impl.reactor_data_, impl.socket_);
        }
        // As the socket's own reads: made non-blocking first.
        if ((impl.state_ & ad::socket_ops::non_blocking) != 0 ||
            ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
            reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
        } else {
            reactor.post_immediate_completion(p.p, is_continuation);
        }
        p.v = p.p = nullptr;
    }

private:
    boost::asio::detail::reactor* reactor_ = nullptr;
    boost::system::error_code held_end_;
};

}  // namespace velmora::async
