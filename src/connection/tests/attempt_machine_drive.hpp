#pragma once
// Drives an attempt machine to its end: every send gets the same event, every wait is 1 ms
// and every other step succeeds at once; an action its policy does not ask (not in `asked`)
// fails the test. For the tests of where a strategy that never stops ends.

#include <algorithm>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "connection/attempt_machine.hpp"

namespace velmora::connection::testing {

struct DrivenToTheEnd {
    AttemptAction finish;
    int sends = 0;
    int sleeps = 0;
};

inline DrivenToTheEnd drive_to_the_end(AttemptMachine& machine, AttemptAction action, const AttemptEvent& on_send,
                                       std::initializer_list<AttemptAction::Kind> asked) {
    using Kind = AttemptAction::Kind;
    DrivenToTheEnd out;
    for (int guard = 0; guard < 10'000 && action.kind != Kind::Finish; ++guard) {
        if (std::find(asked.begin(), asked.end(), action.kind) == asked.end()) {
            ADD_FAILURE() << "unexpected action " << static_cast<int>(action.kind);
            break;
        }
        switch (action.kind) {
            case Kind::Choose:
                action = machine.next(attempt_event::Chosen{[] { return std::string("hsm-a:1792"); }});
                break;
            case Kind::Make: action = machine.next(attempt_event::Made{}); break;
            case Kind::Send:
                ++out.sends;
                action = machine.next(on_send);
                break;
            case Kind::ComputeWait: action = machine.next(attempt_event::WaitComputed{std::chrono::milliseconds(1)}); break;
            case Kind::ChargeErrorMetric: action = machine.next(attempt_event::MetricCharged{}); break;
            case Kind::Sleep:
                ++out.sleeps;
                action = machine.next(attempt_event::Slept{});
                break;
            default: ADD_FAILURE() << "unexpected action " << static_cast<int>(action.kind); return out;
        }
    }
    out.finish = std::move(action);
    return out;
}

}  // namespace velmora::connection::testing
