#pragma once
// A scope whose wakes run in place once it ends.
//
//   {
//       async::ResumeInPlace here;
//       std::move(sender).send(value);  // the receiver's resumption is held back
//   }                                   // and runs here now, if it can
//
// A woken coroutine is normally queued on its executor as the waker lets go of the lock.
// From a worker's handler that queues it behind the worker's next look at its sockets,
// which then polls them, with a system call, only to find nothing. Inside this scope the
// resumptions are held instead, and handed over as it ends, with no lock of the waker's
// held: one bound to a strand of the context this thread runs now, free at the moment,
// runs at once in place, and so does one of a caller's loop lent to this thread's worker
// with no drain of it under way; any other (another worker, a caller's loop on its own
// thread, a busy strand) is queued as it would have been. Only where the waker holds
// nothing a woken coroutine could touch or wait for, and nothing else is due on the thread
// in between.

#include <cstddef>

namespace velmora::async {

// Not across a suspension: scopes on one thread end in the reverse order they began.
class ResumeInPlace {
public:
    ResumeInPlace() noexcept;
    ResumeInPlace(const ResumeInPlace&) = delete;
    ResumeInPlace& operator=(const ResumeInPlace&) = delete;
    ~ResumeInPlace();

private:
    // Where this scope's resumptions start among the thread's held ones.
    std::size_t begin_;
};

}  // namespace velmora::async
