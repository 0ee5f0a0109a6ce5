// Bad input to the provider, key-release, buffer, property and algorithm exports with a
// real provider open: null pointers, handles of the wrong kind or already freed, short
// buffers, unknown flags and UTF-16 that is not text. Each call answers its status,
// writes no output, and leaves the provider usable.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ksp/handles.hpp"
#include "ksp/ksp_context.hpp"
#include "ksp_fixture.hpp"

namespace velmora::ksp {
namespace export_input_test {

using platform::ERROR_SUCCESS;
using platform::NTE_BAD_FLAGS;
using platform::NTE_BUFFER_TOO_SMALL;
using platform::NTE_FAIL;
using platform::NTE_INVALID_HANDLE;
using platform::NTE_INVALID_PARAMETER;
using platform::NTE_NOT_SUPPORTED;

// Drives the exported provider functions with bad, hostile and boundary arguments, then checks
// three things: the returned status, the caller's output variables and the captured log records.
// Some key handles are put straight into the KspContext singleton with insert_key, so handle
// checks can run without creating a key on the HSMs. Several tests open the provider twice,
// because the handles share one entry: what is set or inserted through one is seen or freed
// through the other. The captured log is cleared just before the calls under test, since opening a
// provider writes records of its own.
class ExportInput : public testing::KspSuite {};

// A table of calls runs against one live provider, one freed handle and one key handle. The
// outputs are shared by all the rows and checked once after the loop, so a write by any row shows
// up there. The closing calls prove that the live handles survived the refusals.
TEST_F(ExportInput, EachBadArgumentAnswersItsStatus) {
    const NCRYPT_PROV_HANDLE provider = open_provider();
    const NCRYPT_PROV_HANDLE freed = open_provider();
    ASSERT_EQ(free_provider(freed), ERROR_SUCCESS);  // the entry lives on through `provider`
    // A Deleted entry is enough here: the rows only need a handle of the key kind that is really
    // in the table, and the free near the end of the test must still succeed on it.
    auto inserted = KspContext::instance().insert_key(provider, Deleted{});
    ASSERT_TRUE(inserted.has_value());
    const NCRYPT_KEY_HANDLE key = *inserted;
    // Keeps the index of the live provider but puts the key kind in the bits from 60 up. With
    // index 5 the result is (kKeyHandleKind << 60) | 5, so a lookup that went by index alone would
    // find the provider and wrongly accept it.
    const NCRYPT_PROV_HANDLE as_key = (provider & kMaxHandleIndex) | (std::uint64_t{kKeyHandleKind} << 60);

    // A high surrogate with no low surrogate after it, then the terminator: a well-terminated
    // string that has no valid conversion to text.
    const char16_t lone[] = {0xD800, 0};
    // The same two units as little-endian bytes, 0xD800 then 0x0000, because property values are
    // passed as bytes. The length of 4 is valid, which leaves the content as the only reason to
    // refuse it.
    const std::uint8_t lone_value[] = {0x00, 0xD8, 0x00, 0x00};
    // The text "v" with its terminator, 4 bytes. It is a valid value, so the rows using it are
    // refused for their handle, flag, length or property name, and it would be visible in the
    // context if a refused call stored it.
    const std::uint8_t value[] = {'v', 0, 0, 0};
    // Filled with a non-zero pattern so that even a write of zeros is noticed.
    std::uint8_t out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    DWORD size = 0;
    DWORD count = 0;
    NCryptAlgorithmName* list = nullptr;
    NCRYPT_PROV_HANDLE opened = 0;

    struct Case {
        const char* name;
        std::function<SECURITY_STATUS()> call;
        SECURITY_STATUS status;
    };
    // Most rows spoil one argument and keep the rest valid, which ties the status to that
    // argument. The row "get property: name not text" also passes a freed handle and a null
    // result, yet expects NTE_NOT_SUPPORTED: this fixes the order of the checks, with the name
    // judged before the other two. The lambdas capture by reference, so they must run while these
    // locals are alive.
    const Case cases[] = {
        {"open: both null", [&] { return VelmoraKspOpenProvider(nullptr, nullptr, 0); }, NTE_INVALID_PARAMETER},
        {"open: null name", [&] { return VelmoraKspOpenProvider(&opened, nullptr, 0); }, NTE_INVALID_PARAMETER},
        {"open: name not text", [&] { return VelmoraKspOpenProvider(&opened, lone, 0); }, NTE_FAIL},
        {"free provider: zero", [&] { return VelmoraKspFreeProvider(0); }, NTE_INVALID_HANDLE},
        {"free provider: freed", [&] { return VelmoraKspFreeProvider(freed); }, NTE_INVALID_HANDLE},
        {"free provider: a key handle", [&] { return VelmoraKspFreeProvider(key); }, NTE_INVALID_HANDLE},
        {"free key: provider as key", [&] { return VelmoraKspFreeKey(provider, provider); }, NTE_INVALID_HANDLE},
        {"free key: freed provider", [&] { return VelmoraKspFreeKey(freed, key); }, NTE_INVALID_HANDLE},
        {"free key: key as provider", [&] { return VelmoraKspFreeKey(key, key); }, NTE_INVALID_HANDLE},
        {"free buffer: inside the stack", [&] { return VelmoraKspFreeBuffer(&out[1]); }, NTE_FAIL},
        {"get property: null name", [&] { return VelmoraKspGetProviderProperty(provider, nullptr, out, 8, &size, 0); },
         NTE_INVALID_PARAMETER},
        {"get property: null result", [&] { return VelmoraKspGetProviderProperty(provider, u"Name", out, 8, nullptr, 0); },
         NTE_INVALID_PARAMETER},
        {"get property: freed provider", [&] { return VelmoraKspGetProviderProperty(freed, u"Name", out, 8, &size, 0); },
         NTE_INVALID_HANDLE},
        {"get property: key as provider", [&] { return VelmoraKspGetProviderProperty(as_key, u"Version", out, 8, &size, 0); },
         NTE_INVALID_HANDLE},
        {"get property: unknown flag", [&] { return VelmoraKspGetProviderProperty(provider, u"Version", out, 8, &size, 0x8); },
         NTE_BAD_FLAGS},
        {"get property: name not text", [&] { return VelmoraKspGetProviderProperty(freed, lone, out, 8, nullptr, 0); },
         NTE_NOT_SUPPORTED},
        {"set property: null input", [&] { return VelmoraKspSetProviderProperty(provider, u"Use Context", nullptr, 4, 0); },
         NTE_INVALID_PARAMETER},
        {"set property: one byte",
         [&] { return VelmoraKspSetProviderProperty(provider, u"Use Context", const_cast<PBYTE>(value), 1, 0); },
         NTE_INVALID_PARAMETER},
        {"set property: value not text",
         [&] { return VelmoraKspSetProviderProperty(provider, u"Use Context", const_cast<PBYTE>(lone_value), 4, 0); },
         NTE_FAIL},
        {"set property: freed provider",
         [&] { return VelmoraKspSetProviderProperty(freed, u"Use Context", const_cast<PBYTE>(value), 4, 0); },
         NTE_INVALID_HANDLE},
        {"set property: unknown flag",
         [&] { return VelmoraKspSetProviderProperty(provider, u"Use Context", const_cast<PBYTE>(value), 4, 0x80); },
         NTE_BAD_FLAGS},
        {"set property: read-only", [&] { return VelmoraKspSetProviderProperty(provider, u"Version", const_cast<PBYTE>(value), 4, 0); },
         NTE_NOT_SUPPORTED},
        {"enum algorithms: null count", [&] { return VelmoraKspEnumAlgorithms(provider, 0, nullptr, &list, 0); },
         NTE_INVALID_PARAMETER},
        {"enum algorithms: null list", [&] { return VelmoraKspEnumAlgorithms(provider, 0, &count, nullptr, 0); },
         NTE_INVALID_PARAMETER},
        {"enum algorithms: freed provider", [&] { return VelmoraKspEnumAlgorithms(freed, 0, &count, &list, 0); },
         NTE_INVALID_HANDLE},
        {"enum algorithms: unknown flag", [&] { return VelmoraKspEnumAlgorithms(provider, 0, &count, &list, 0x1); },
         NTE_BAD_FLAGS},
        {"is supported: null id", [&] { return VelmoraKspIsAlgSupported(provider, nullptr, 0); }, NTE_INVALID_PARAMETER},
        {"is supported: id not text", [&] { return VelmoraKspIsAlgSupported(provider, lone, 0); }, NTE_NOT_SUPPORTED},
        {"is supported: freed provider", [&] { return VelmoraKspIsAlgSupported(freed, u"RSA", 0); }, NTE_INVALID_HANDLE},
        {"is supported: unknown flag", [&] { return VelmoraKspIsAlgSupported(provider, u"RSA", 0x100); }, NTE_BAD_FLAGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        EXPECT_EQ(c.call(), c.status);
        // The status alone could also come from an internal failure turned into an error code,
        // above all where NTE_FAIL is expected. The log tells the two apart.
        EXPECT_FALSE(logs_.contains(spdlog::level::err, "panicked"));
    }
    EXPECT_EQ(opened, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), std::vector<std::uint8_t>(8, 0xAA));
    // The outer dereference takes the lookup result for the live handle, the inner optional is the
    // value itself. It must be empty: none of the refused set calls stored anything, not even
    // those that carried a valid value.
    EXPECT_EQ(*KspContext::instance().use_context(provider), std::nullopt);

    // Still usable: the key handle, then the provider.
    EXPECT_EQ(VelmoraKspFreeKey(provider, key), ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspIsAlgSupported(provider, u"ECDSA_P384", 0), ERROR_SUCCESS);
}

// Names the caller passes (key, algorithm, property and provider names) reach log lines
// with their control characters escaped: a line feed in one never starts a line of its
// own that could pass for a record.
TEST_F(ExportInput, NamesCannotForgeALogLine) {
    const NCRYPT_PROV_HANDLE provider = open_provider();
    // A line feed followed by text shaped like a log record, then a carriage return and a tab, so
    // three different control characters are covered.
    const std::u16string forged = u"x\n2025-01-31T120000Z ERROR [1] ThreadId(1) [forged][][] forged\r\t";
    // Each control character is expected as two visible characters, a backslash and a letter.
    const std::string escaped = "x\\n2025-01-31T120000Z ERROR [1] ThreadId(1) [forged][][] forged\\r\\t";
    // The prefix does not disturb the check, which searches for the escaped text anywhere in the
    // message.
    const std::u16string key_name = u"key-" + forged;
    std::uint8_t out[64] = {};
    DWORD size = 0;
    NCRYPT_KEY_HANDLE key = 0;
    // The order matters: "key name" creates the key whose handle "key property" and "key listed"
    // then use through the shared variable.
    const struct {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"provider name", [&] { NCRYPT_PROV_HANDLE h = 0; (void)VelmoraKspOpenProvider(&h, forged.c_str(), 0); }},
        {"algorithm id", [&] { (void)VelmoraKspIsAlgSupported(provider, forged.c_str(), 0); }},
        {"provider property", [&] { (void)VelmoraKspGetProviderProperty(provider, forged.c_str(), out, sizeof out, &size, 0); }},
        {"creation algorithm", [&] { (void)VelmoraKspCreatePersistedKey(provider, &key, forged.c_str(), u"k", 0, 0); }},
        {"key name", [&] {
             // An ASSERT inside a lambda leaves only the lambda, so the loop goes on to its log
             // checks and to the later cases even when creation fails.
             ASSERT_EQ(VelmoraKspCreatePersistedKey(provider, &key, u"ECDSA_P256", key_name.c_str(), 0, 0), ERROR_SUCCESS);
         }},
        {"key property", [&] { (void)VelmoraKspGetKeyProperty(provider, key, forged.c_str(), out, sizeof out, &size, 0); }},
        // The HSMs' Id of the public half, passed over as a name already listed.
        {"key listed", [&] {
             ASSERT_EQ(VelmoraKspFinalizeKey(provider, key, 0), ERROR_SUCCESS);
             void* state = nullptr;
             // The state pointer starts null and carries the position from call to call. The
             // enumeration ends with a status other than success; the bound of 10 keeps a faulty
             // one from looping forever.
             for (int guard = 0; guard < 10; ++guard) {
                 NCryptKeyName* name = nullptr;
                 if (VelmoraKspEnumKeys(provider, nullptr, &name, &state, 0) != ERROR_SUCCESS) break;
                 EXPECT_EQ(VelmoraKspFreeBuffer(name), ERROR_SUCCESS);
             }
             // The state is a buffer of its own, released separately from the names freed in the
             // loop.
             EXPECT_EQ(VelmoraKspFreeBuffer(state), ERROR_SUCCESS);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs_.clear();
        c.call();
        // Without this flag the test would pass if the name were never logged at all. At least one
        // record must show it in escaped form.
        bool shown = false;
        for (const auto& r : logs_.records()) {
            EXPECT_EQ(r.message.find_first_of("\n\r"), std::string::npos) << r.message;
            shown = shown || r.message.find(escaped) != std::string::npos;
        }
        EXPECT_TRUE(shown);
    }
    // The key was finalized above, so it is deleted rather than just having its handle freed.
    EXPECT_EQ(VelmoraKspDeleteKey(provider, key, 0), ERROR_SUCCESS);
}

// Uses a buffer exactly one byte too short, the tightest case for the length check: the needed
// size is reported, and not even the part that would fit is copied.
TEST_F(ExportInput, ShortBufferGetsTheSizeAndNothingElse) {
    const NCRYPT_PROV_HANDLE provider = open_provider();
    std::vector<std::uint8_t> out(57, 0xAA);  // "Name" needs 58
    DWORD size = 0;
    logs_.clear();
    EXPECT_EQ(VelmoraKspGetProviderProperty(provider, u"Name", out.data(), 57, &size, 0), NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 58u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(57, 0xAA));
    // The whole sequence is compared, so an added, missing or reordered line fails. The last line
    // prints the status as a signed number: NTE_BUFFER_TOO_SMALL is 0x80090028, which reads as
    // -2146893784 in 32 bits.
    EXPECT_EQ(logs_.lines_of_this_thread(), (std::vector<std::string>{
                                 "debug|VelmoraKspGetProviderProperty is invoked",
                                 "trace|Validating provider handle: " + std::to_string(provider),
                                 "trace|Get provider property: Name",
                                 "trace|Flags: 0x00000000",
                                 "error|The provider buffer is length 57 but the requested property is length 58",
                                 "debug|VelmoraKspGetProviderProperty failed, returning -2146893784",
                             }));
}

// The key is inserted through the first handle and freed through the second. The repeat through
// the first must then fail, although that is the handle it was inserted with.
TEST_F(ExportInput, KeyHandlesAreFreedOnceThroughAnyHandleOfTheirEntry) {
    const NCRYPT_PROV_HANDLE first = open_provider();
    const NCRYPT_PROV_HANDLE second = open_provider();
    auto key = KspContext::instance().insert_key(first, Deleted{});
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(VelmoraKspFreeKey(second, *key), ERROR_SUCCESS);
    logs_.clear();
    EXPECT_EQ(VelmoraKspFreeKey(first, *key), NTE_INVALID_HANDLE);
    // The message speaks of the provider handle even though the provider is valid here and the key
    // handle is the stale one.
    EXPECT_TRUE(logs_.contains("error|Invalid Provider Handle"));
    EXPECT_TRUE(logs_.contains("debug|VelmoraKspFreeKey failed, returning -2146893786"));
}

TEST_F(ExportInput, UseContextThroughTheExports) {
    const NCRYPT_PROV_HANDLE first = open_provider();
    const NCRYPT_PROV_HANDLE second = open_provider();
    // The text "app" and its terminator, four UTF-16 units or 8 bytes. The terminator counts in
    // the length both when setting and when reading back.
    std::uint8_t value[] = {'a', 0, 'p', 0, 'p', 0, 0, 0};
    ASSERT_EQ(VelmoraKspSetProviderProperty(first, u"Use Context", value, sizeof value, platform::NCRYPT_SILENT_FLAG),
              ERROR_SUCCESS);
    DWORD size = 0;
    // A null buffer of length 0 is a size query: it succeeds and reports 8, unlike a real buffer
    // that is too short, which gets NTE_BUFFER_TOO_SMALL.
    ASSERT_EQ(VelmoraKspGetProviderProperty(second, u"Use Context", nullptr, 0, &size, 0), ERROR_SUCCESS);
    ASSERT_EQ(size, sizeof value);
    std::vector<std::uint8_t> read(size);
    ASSERT_EQ(VelmoraKspGetProviderProperty(second, u"Use Context", read.data(), size, &size, 0), ERROR_SUCCESS);
    EXPECT_EQ(read, std::vector<std::uint8_t>(value, value + sizeof value));

    NCryptAlgorithmName* list = nullptr;
    DWORD count = 0;
    ASSERT_EQ(VelmoraKspEnumAlgorithms(second, 0, &count, &list, 0), ERROR_SUCCESS);
    EXPECT_EQ(count, 4u);
    // The list is released with one call. Passing the same pointer again must come back as a
    // status, not as a second release of the memory.
    EXPECT_EQ(VelmoraKspFreeBuffer(list), ERROR_SUCCESS);
    EXPECT_EQ(VelmoraKspFreeBuffer(list), NTE_FAIL);
}

}  // namespace export_input_test
}  // namespace velmora::ksp
