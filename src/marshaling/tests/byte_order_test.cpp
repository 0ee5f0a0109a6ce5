#include "marshaling/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace velmora::marshaling {
namespace byte_order_test {

using B = std::vector<std::uint8_t>;

// A field written and read back at run time, at an odd offset, must give the bytes and
// value the compile-time (byte by byte) form gives.
template <class T>
constexpr std::array<std::uint8_t, sizeof(T) + 3> written_at_compile_time(T v) {
    std::array<std::uint8_t, sizeof(T) + 3> out{};
    put_le(std::span<std::uint8_t>(out), 1, v);
    return out;
}

static_assert(written_at_compile_time<std::uint32_t>(0x01020304)[1] == 0x04);
static_assert(written_at_compile_time<std::uint32_t>(0x01020304)[4] == 0x01);
static_assert(get_le<std::uint16_t>(std::span<const std::uint8_t>(written_at_compile_time<std::uint16_t>(0xA1B2)), 1) ==
              0xA1B2);

template <class T>
void check_round_trip(T v, const B& le) {
    for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(offset);
        B buf(offset + sizeof(T) + 2, 0xEE);
        put_le(std::span<std::uint8_t>(buf), offset, v);
        B expected(offset, 0xEE);
        expected.insert(expected.end(), le.begin(), le.end());
        expected.insert(expected.end(), {0xEE, 0xEE});
        EXPECT_EQ(buf, expected);
        EXPECT_EQ(get_le<T>(buf, offset), v);
        const auto at_compile_time = written_at_compile_time(v);
        EXPECT_EQ(B(at_compile_time.begin() + 1, at_compile_time.begin() + 1 + sizeof(T)), le);
    }
}

TEST(ByteOrder, LittleEndianFieldsAtAnyOffset) {
    {
        SCOPED_TRACE("u8");
        check_round_trip<std::uint8_t>(0x9C, {0x9C});
    }
    {
        SCOPED_TRACE("u16");
        check_round_trip<std::uint16_t>(0x8001, {0x01, 0x80});
    }
    {
        SCOPED_TRACE("u32");
        check_round_trip<std::uint32_t>(0xF0E0D0C0, {0xC0, 0xD0, 0xE0, 0xF0});
    }
    {
        SCOPED_TRACE("u64");
        check_round_trip<std::uint64_t>(0x8877665544332211, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    }
}

}  // namespace byte_order_test
}  // namespace velmora::marshaling
