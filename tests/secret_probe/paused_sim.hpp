#pragma once
// The simulated HSMs' own handling is not the client's: each node's threads are paused while
// they read a request and make its answer, and while they seal the answer as it leaves (its
// plaintext is the simulator's until then).
#include <functional>
#include <memory>
#include <utility>

#include "secret_probe/freed_block_probe.hpp"
#include "sim/sim_cluster.hpp"

namespace velmora::test::probe {

// The plain answer a node made to a command inside an end-to-end record, seen before it is
// sealed (paused as well).
using AnswerWatch = std::function<void(std::size_t node, const sim::SimRequest&, const sim::SimReply&)>;

// The same layers the cluster installs, on paused threads.
inline void pause_simulated_hsms(sim::SimCluster& cluster, AnswerWatch watch = {}) {
    for (std::size_t node = 0; node < cluster.size(); ++node) {
        cluster.hsm(node).set_request_layer(
            [layer = cluster.refusals(node).around(cluster.e2e(node).layer()), watch, node](
                const sim::SimRequest& request, const sim::Handler& next) {
                const Pause pause;
                const sim::Handler watched = [&](const sim::SimRequest& inner) {
                    auto answer = next(inner);
                    if (watch && answer) watch(node, inner, *answer);
                    return answer;
                };
                auto reply = layer(request, watch ? watched : next);
                if (reply && reply->finish) {
                    auto seal = std::make_shared<std::function<void(sim::SimReply&)>>(std::move(reply->finish));
                    reply->finish = [seal](sim::SimReply& r) {
                        const Pause sealing;
                        const auto run = std::exchange(*seal, nullptr);
                        run(r);
                    };
                }
                return reply;
            });
    }
}

}  // namespace velmora::test::probe
