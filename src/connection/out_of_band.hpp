#pragma once
// The out-of-band task of one HSM connection bring-up: it reads what the connection's
// dispatchers could not match to a pending request and hands cluster information to
// the pool and mitigation answers to the task waiting for them.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "connection/hsm_info.hpp"
#include "marshaling/packet.hpp"

namespace velmora::connection {

using OutOfBandReceiver = async::Receiver<marshaling::HsmResponse>;

class ClusterMessageHandler;

// What the pool gives each of its connections so that a bring-up can make the handler
// of its out-of-band task.
class OutOfBandSetup {
public:
    virtual ~OutOfBandSetup() = default;
    [[nodiscard]] virtual std::unique_ptr<ClusterMessageHandler> make_handler() const = 0;
};

// Runs until every sending end of the channel is gone and nothing is queued.
[[nodiscard]] boost::asio::awaitable<void> process_out_of_band_messages(HsmInfo hsm_info, OutOfBandReceiver receiver,
                                                                        std::unique_ptr<ClusterMessageHandler> handler);

}  // namespace velmora::connection
