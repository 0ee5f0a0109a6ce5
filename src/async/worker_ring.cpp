#include "async/worker_ring.hpp"

#include <boost/asio/query.hpp>

#include "async/caller_loop.hpp"

namespace velmora::async {

namespace asio = boost::asio;

namespace {

class RingService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit RingService(asio::execution_context& ctx) : service(ctx) {}
    // Set before the context runs anything; contexts of no ring keep none.
    std::shared_ptr<WorkerRing> ring;

private:
    void shutdown() override {}
};

asio::execution_context::id RingService::id;

}  // namespace

void attach_worker_ring(asio::execution_context& context, std::shared_ptr<WorkerRing> ring) {
    asio::use_service<RingService>(context).ring = std::move(ring);
}

asio::any_io_executor next_worker(const asio::any_io_executor& ex) {
    asio::any_io_executor runtime = runtime_executor(ex);
    asio::execution_context& context = asio::query(runtime, asio::execution::context);
    if (!asio::has_service<RingService>(context)) return runtime;
    const auto& ring = asio::use_service<RingService>(context).ring;
    return ring ? ring->next() : runtime;
}

}  // namespace velmora::async
