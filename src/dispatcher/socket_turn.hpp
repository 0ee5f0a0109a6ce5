#pragma once
// Who may touch one socket's TLS stream and its exchange machine: one thread at a time,
// the one holding the socket's turn.
//
// - Whatever comes on the socket's worker (a wait's completion, a hand-off, a wake from a
//   handler there) takes the turn when it is free. So does what comes on the watch's
//   thread while it runs the worker's context beside a long step of the worker's own
//   (async/worker_ring.hpp), and what comes from further up the holder's own stack (a
//   waiter it woke in place sends again): the turn, not the executor, keeps them apart.
// - A caller's thread takes it only to write its own request, alone on the socket
//   (caller_writes), when nobody holds it; every other wake from a caller's thread goes
//   to the worker.
// - What comes while the turn is held waits for the holder: the worker runs it before it
//   lets go; a caller's thread leaves it, and the turn with it, to the worker, so that
//   reading, waking waiters and cutting waits stay the worker's.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include <boost/system/error_code.hpp>

namespace velmora::dispatcher {

// What enters the socket's driver.
enum class Entry : std::uint8_t {
    Started,
    ReadWaited,
    WriteWaited,
    TimerFired,
    DeadlinesLowered,
    WriterWoken,
    CallersQueued,
    Cancelled,
    Stopped,
};

struct Arrival {
    Entry entry;
    boost::system::error_code ec;
    bool operator==(const Arrival&) const = default;
};

class SocketTurn {
public:
    SocketTurn();

    // Whether a caller's thread may take the turn to write its request: `sends`, the sends
    // under way on the socket with its own, says it is alone there.
    [[nodiscard]] static bool caller_writes(std::size_t sends) noexcept { return sends <= 1; }

    // True: this thread now holds the turn and runs `arrival`. False: `arrival` waits for
    // the holder.
    [[nodiscard]] bool take(Arrival arrival);
    // By the holder on the worker: what came meanwhile, in the order it came, valid until
    // the next call. Empty: the turn is free again.
    [[nodiscard]] std::span<const Arrival> next();
    // By a holder on a caller's thread. True: the turn is free. False: something came
    // meanwhile; the turn stays held, and the worker must take over with next().
    [[nodiscard]] bool leave_caller();

private:
    std::mutex mutex_;
    bool held_ = false;              // guarded by mutex_
    std::vector<Arrival> arrived_;   // guarded by mutex_
    std::vector<Arrival> draining_;  // the holder's
};

}  // namespace velmora::dispatcher
