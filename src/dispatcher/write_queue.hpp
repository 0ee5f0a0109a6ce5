#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "dispatcher/writer_fsm.hpp"

namespace velmora::dispatcher {

// Packets on their way to the socket's writer, in the order they were queued. The writer
// takes them holding the socket's turn; a packet queued while it waits for one wakes it.
class WriteQueue {
public:
    enum class Pushed { Queued, WakeWriter, Closed };
    enum class Taken { Item, Empty, Closed };

    [[nodiscard]] Pushed push(WriteItem&& item);
    // The oldest packet into `out`, and into `more`, if given, whether others are queued
    // behind it. Empty with `wait`: the writer now waits, and the next push says to wake it.
    [[nodiscard]] Taken take(WriteItem& out, bool wait, bool* more = nullptr);
    // Refuses every later push and gives back what is still queued.
    [[nodiscard]] std::vector<WriteItem> close();

private:
    std::mutex mutex_;
    std::vector<WriteItem> items_;
    std::size_t head_ = 0;  // the oldest not taken
    bool closed_ = false;
    bool waiting_ = false;
};

}  // namespace velmora::dispatcher
