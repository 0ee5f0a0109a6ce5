// The registry of blocks handed to the caller: what FreeBuffer releases and refuses, key
// name records that own their name, and the bookkeeping of key enumerations.
#include <atomic>
#include <barrier>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ksp/buffer_registry.hpp"
#include "ksp/exports/ksp_exports.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {
namespace buffer_registry_test {

BufferRegistry& registry() { return BufferRegistry::instance(); }

// A key name record as an enumeration hands it out: the record owns its name buffer.
platform::NCryptKeyName* handed_out_key_name(std::u16string_view name) {
    // The block has room for one unit more than the text, at two bytes a unit: "key-one" has 7
    // units, so 16 bytes are allocated and 14 are copied.
    auto* units = static_cast<char16_t*>(BufferRegistry::allocate((name.size() + 1) * 2, 2));
    std::memcpy(units, name.data(), name.size() * 2);
    // The name is registered as a block in its own right, with its length in units and not in
    // bytes. That entry is what the tests later query through is_handed_out.
    registry().register_wide_buffer(units, name.size() + 1);
    auto* record = static_cast<platform::NCryptKeyName*>(BufferRegistry::allocate(sizeof(platform::NCryptKeyName), 8));
    record->pszName = units;
    // The record is registered last, when pszName already points at the registered name, so the
    // registry never holds a record whose name is unset.
    registry().register_key_name_record(record);
    return record;
}

TEST(KspBufferRegistry, KeyNameRecordTakesItsNameAlong) {
    auto* record = handed_out_key_name(u"key-one");
    auto* units = record->pszName;

    // One call on the record must release two blocks. The name pointer was saved beforehand
    // because the record may not be read after this.
    EXPECT_EQ(VelmoraKspFreeBuffer(record), platform::ERROR_SUCCESS);
    EXPECT_FALSE(registry().is_handed_out(units));
    EXPECT_EQ(VelmoraKspFreeBuffer(units), platform::NTE_FAIL);
    EXPECT_EQ(VelmoraKspFreeBuffer(record), platform::NTE_FAIL);
}

// Frees of one record at once: one releases the record and its name, the others are
// refused without reading the record (the sanitizer build sees any read of it).
TEST(KspBufferRegistry, FreesOfOneKeyNameRecordAtOnceReleaseItOnce) {
    constexpr int kRounds = 40000;
    constexpr int kFreers = 4;
    // All records are made before any thread starts, and the name pointers are kept apart so that
    // the final check never touches a freed record.
    std::vector<platform::NCryptKeyName*> records;
    std::vector<char16_t*> names;
    for (int i = 0; i < kRounds; ++i) {
        records.push_back(handed_out_key_name(u"raced"));
        names.push_back(records.back()->pszName);
    }
    // Atomics can be neither copied nor moved, so the vector gets its full size here; each counter
    // starts at zero.
    std::vector<std::atomic<int>> freed(kRounds);
    std::barrier start(kFreers);
    auto freer = [&] {
        for (int i = 0; i < kRounds; ++i) {
            // The barrier releases all four threads into the same round together, so their frees
            // of records[i] compete instead of running one after another.
            start.arrive_and_wait();
            if (VelmoraKspFreeBuffer(records[i]) == platform::ERROR_SUCCESS) freed[i].fetch_add(1);
        }
    };
    {
        // The jthreads join when this scope ends. Every free is therefore finished before the
        // counts are read, and the captured vectors and barrier outlive the threads.
        std::vector<std::jthread> freers;
        for (int t = 0; t < kFreers; ++t) freers.emplace_back(freer);
    }
    for (int i = 0; i < kRounds; ++i) {
        // A count of 0 would mean that nobody released the record, and 2 or more that it was
        // released twice.
        ASSERT_EQ(freed[i].load(), 1) << "round " << i;
        ASSERT_FALSE(registry().is_handed_out(names[i])) << "round " << i;
    }
}

TEST(KspBufferRegistry, OnlyTheStartOfAHandedOutBlockIsFreed) {
    auto* block = static_cast<std::uint8_t*>(BufferRegistry::allocate(96, 8));
    registry().register_buffer(block, 96, 8);
    int never_handed_out = 0;
    EXPECT_EQ(VelmoraKspFreeBuffer(nullptr), platform::ERROR_SUCCESS);
    // An address inside the block is refused although the block is registered: the lookup goes by
    // start address, not by range.
    EXPECT_EQ(VelmoraKspFreeBuffer(block + 8), platform::NTE_FAIL);
    EXPECT_EQ(VelmoraKspFreeBuffer(&never_handed_out), platform::NTE_FAIL);
    // The refused calls must leave the entry alone, otherwise the proper free below would fail.
    EXPECT_TRUE(registry().is_handed_out(block));
    EXPECT_EQ(VelmoraKspFreeBuffer(block), platform::ERROR_SUCCESS);
}

TEST(KspBufferRegistry, EnumerationStateAndItsBookkeeping) {
    // The state is a handed-out block as well as an enumeration state, so it answers to both
    // lookups and is freed like any other block.
    void* state = registry().create_enum_state({});
    EXPECT_TRUE(registry().enum_state_exists(state));
    EXPECT_TRUE(registry().is_handed_out(state));
    EXPECT_EQ(registry().take_last_enum_key(state), std::nullopt);

    EXPECT_FALSE(registry().enum_name_seen(state, "a"));
    registry().mark_enum_name_seen(state, "a");
    EXPECT_TRUE(registry().enum_name_seen(state, "a"));
    EXPECT_FALSE(registry().enum_name_seen(state, "b"));

    const std::vector<std::uint8_t> ref{0, 0, 0, 0, 0, 0, 0, 7};
    // A reference without a recorded file name gives nullopt, the same answer as an unknown state
    // gives at the end of this test.
    EXPECT_EQ(registry().enum_key_file_name(state, ref), std::nullopt);
    registry().set_enum_key_file_names(state, {{ref, "seven"}});
    EXPECT_EQ(registry().enum_key_file_name(state, ref), std::optional<std::string>("seven"));

    // Freeing the state drops its seen names and file names too. Later queries with the old
    // pointer find nothing and answer false or nullopt, and a second free is refused.
    EXPECT_TRUE(registry().free_buffer(state));
    EXPECT_FALSE(registry().enum_state_exists(state));
    EXPECT_FALSE(registry().enum_name_seen(state, "a"));
    EXPECT_EQ(registry().enum_key_file_name(state, ref), std::nullopt);
    EXPECT_FALSE(registry().free_buffer(state));
}

}  // namespace buffer_registry_test
}  // namespace velmora::ksp
