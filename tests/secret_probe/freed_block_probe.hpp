#pragma once
// Watches every block the process gives back to the heap, through operator delete and through
// OpenSSL's free and realloc, and counts those that still hold one of the armed needles. A secret
// kept in wiped storage never shows up here; a copy left in an ordinary block does. While armed
// it also keeps the blocks handed out, so that the live copies of a secret can be counted.
//
// The probe lives in its own test program: it replaces the global operator new and delete and
// installs OpenSSL's memory functions before anything allocates.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace velmora::test::probe {

// Largest needle and most needles one case may arm.
inline constexpr std::size_t kMaxNeedleBytes = 4096;
inline constexpr std::size_t kMaxNeedles = 8;

// Sets the needles (copied into static storage, so the probe's own copy is never freed) and
// starts counting. A needle shorter than 8 bytes is refused: it would match by chance.
void arm(std::initializer_list<std::span<const std::uint8_t>> needles);
// A big-endian number as both its own bytes and the byte-reversed form OpenSSL's limbs keep.
void arm_number(std::span<const std::uint8_t> big_endian);
// Stops counting; the needles are forgotten.
void disarm();

// Freed blocks that held a needle since the last arm.
[[nodiscard]] std::size_t hits();
// Blocks handed out since the last arm (not to a paused thread) and not given back yet
// that hold `needle`: the live copies of a secret.
[[nodiscard]] std::size_t live_copies(std::span<const std::uint8_t> needle);
// A case's control: a plain copy of `secret` given back to the heap unwiped, as a fault
// would leave it; true when the armed needles see it. The case's own count stays as it was.
[[nodiscard]] bool seen_when_left_behind(std::span<const std::uint8_t> secret);
// The call stacks of the first few hits, one symbolised frame a line, for a failure message.
[[nodiscard]] std::string hit_stacks();

// Counting stops while one of these lives on the thread: the test's own set-up and checks.
// The thread's frees are wiped instead, so that a copy it leaves is never seen later in a
// block the heap handed to someone else.
class Pause {
public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
};

// Arms on construction, disarms on destruction.
class Armed {
public:
    Armed(std::initializer_list<std::span<const std::uint8_t>> needles) { arm(needles); }
    ~Armed() { disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace velmora::test::probe
