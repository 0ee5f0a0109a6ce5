/*
 * Checks the key file format and the directory that stores such files. The format tests work in
 * memory: they build version 1 and version 2 images and compare what decoding and encoding make of
 * them. The store tests run below a private profile directory set through VELMORA_PROFILE_DIR,
 * build a path from a key name and then write, probe, read, replace, list or delete at it. A file
 * outside the key directory holds a known word, which several tests read again after working with
 * links or escaping names. The threaded tests count winners and losers, since exactly one caller
 * may win.
 */
#include "common/key_files.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "support/umask.hpp"

namespace velmora::common {
namespace key_files_test {

using test_support::IsError;

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds a version 2 image: a four-byte reserved word, the version as a little-endian 32-bit
// number, then the JSON text from offset 8 to the end.
Bytes v2(std::string_view json) {
    Bytes b{0xAA, 0xBB, 0xCC, 0xDD, 2, 0, 0, 0};  // the reserved word may hold anything
    b.insert(b.end(), json.begin(), json.end());
    return b;
}

// A version 1 file: 48-byte header, then `tail` (the name at 48 + name_offset).
Bytes v1(std::uint32_t name_offset, std::uint64_t priv_le, std::uint64_t pub_le, std::uint32_t name_len, const Bytes& tail) {
    Bytes b(48, 0);
    // The version sits at offset 4 in little-endian order, so its low byte alone has to be set.
    b[4] = 1;
    // Both helpers write the lowest byte first: put32 turns 6 into 06 00 00 00.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto put64 = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // The offset counts from the end of the header, so 0 means that the name starts at byte 48 of
    // the file.
    put32(12, name_offset);
    put64(16, priv_le);
    put64(24, pub_le);
    // The length is in bytes, not characters: the UTF-16 text "abc" has length 6.
    put32(44, name_len);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(KeyFileRecord, WrittenFileIsByteExact) {
    // Eight bytes give twelve Base64 characters: 00 00 00 becomes AAAA, 00 00 04 becomes AAAE, and
    // 00 02 becomes AAI with one padding sign.
    const KeyData key{"abcde", {0, 0, 0, 0, 0, 4, 0, 2}, {0, 0, 0, 0, 0, 4, 0, 3}};
    auto bytes = encode_key_file(key);
    ASSERT_TRUE(bytes.has_value());
    Bytes expected{0, 0, 0, 0, 2, 0, 0, 0};
    const auto json = text_bytes(R"({"name":"abcde","private_key_handle":"AAAAAAAEAAI=","public_key_handle":"AAAAAAAEAAM="})");
    expected.insert(expected.end(), json.begin(), json.end());
    // 8 header bytes plus 87 bytes of JSON. The text has no spaces and a fixed field order, so a
    // change in either shows up here.
    EXPECT_EQ(bytes->size(), 95u);
    EXPECT_EQ(*bytes, expected);
    EXPECT_EQ(decode_key_file(*bytes), key);

    // Quotes, backslashes and control characters in a name survive the round trip.
    const KeyData odd{"a\"b\\c\x01", {}, {1}};
    // The handles here have no bytes and one byte, so the round trip also shows that the version 2
    // format does not insist on eight-byte handles.
    EXPECT_EQ(decode_key_file(*encode_key_file(odd)), odd);
}

TEST(KeyFileRecord, DecodingTable) {
    // A row with a `key` expects success, and its `kind` and `text` are then ignored. A row
    // without one expects an error of that kind whose text contains `text`.
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<KeyData> key;
        KeyFileError::Kind kind;
        std::string text;  // part of the error text
    };
    // Little-endian UTF-16 without a terminator or a byte order mark.
    const Bytes utf16_abc{'a', 0, 'b', 0, 'c', 0};
    // V1Handles: put64 stores 0x3412000000000000 with 0x34 as its last byte, and decoding yields
    // 34 12 00 and so on, highest byte first. V1OddLengthAndOffset: offset 2 skips the two 0xFF
    // bytes, length 5 covers h, i and a stray byte, and the stray byte is dropped.
    // V1LoneSurrogate: 00 D8 is the unit 0xD800, which needs a partner. NonCanonicalBase64: the B
    // leaves a set bit among the four that a single byte does not use. Version3 is 100 bytes long,
    // so shortness cannot be what fails it.
    const Case cases[] = {
        {"SevenBytes", Bytes(7, 0), std::nullopt, KeyFileError::Kind::Io, "failed to fill whole buffer"},
        {"HeaderOnlyV2", v2(""), std::nullopt, KeyFileError::Kind::Json, "line 1"},
        {"NotJson", v2("not json"), std::nullopt, KeyFileError::Kind::Json, "syntax error"},
        {"Version3", [] { Bytes b(100, 0); b[4] = 3; return b; }(), std::nullopt, KeyFileError::Kind::Version,
         "Unsupported key file version 3"},
        {"V1Of47Bytes", [] { Bytes b = v1(0, 0, 0, 0, {}); b.pop_back(); return b; }(), std::nullopt, KeyFileError::Kind::Io,
         "failed to fill whole buffer"},
        {"V1EmptyName", v1(0, 0, 0, 0, {}), KeyData{"", Bytes(8, 0), Bytes(8, 0)}, {}, ""},
        {"V1Handles", v1(0, 0x3412000000000000ULL, 0x0100000000000000ULL, 6, utf16_abc),
         KeyData{"abc", {0x34, 0x12, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}}, {}, ""},
        {"V1OddLengthAndOffset", v1(2, 0, 0, 5, Bytes{0xFF, 0xFF, 'h', 0, 'i', 0, 'x'}), KeyData{"hi", Bytes(8, 0), Bytes(8, 0)},
         {}, ""},
        {"V1NameBeyondData", v1(100, 0, 0, 2, Bytes{'a', 0}), std::nullopt, KeyFileError::Kind::Io, "failed to fill whole buffer"},
        {"V1NameCutShort", v1(0, 0, 0, 8, utf16_abc), std::nullopt, KeyFileError::Kind::Io, "failed to fill whole buffer"},
        {"V1LoneSurrogate", v1(0, 0, 0, 2, Bytes{0x00, 0xD8}), std::nullopt, KeyFileError::Kind::Utf16,
         "invalid utf-16: lone surrogate found"},
        {"ExtraKeyAndWhitespace",
         v2(" {\"extra\":[1],\n \"name\":\"k\",\"private_key_handle\":\"AQ==\",\"public_key_handle\":\"\"} \n"),
         KeyData{"k", {1}, {}}, {}, ""},
        {"ArrayForm", v2(R"(["k","AQ==","Ag=="])"), KeyData{"k", {1}, {2}}, {}, ""},
        {"RepeatedName", v2(R"({"name":"a","name":"a","private_key_handle":"","public_key_handle":""})"), std::nullopt,
         KeyFileError::Kind::Json, "duplicate field `name`"},
        {"MissingHandle", v2(R"({"name":"a","private_key_handle":""})"), std::nullopt, KeyFileError::Kind::Json,
         "missing field `public_key_handle`"},
        {"TrailingText", v2(R"({"name":"a","private_key_handle":"","public_key_handle":""}x)"), std::nullopt,
         KeyFileError::Kind::Json, "line 1"},
        {"NonCanonicalBase64", v2(R"({"name":"a","private_key_handle":"AB==","public_key_handle":""})"), std::nullopt,
         KeyFileError::Kind::Json, "Invalid last symbol"},
        {"UnpaddedBase64", v2(R"({"name":"a","private_key_handle":"AQ","public_key_handle":""})"), std::nullopt,
         KeyFileError::Kind::Json, "Invalid padding"},
        {"BadBase64Symbol", v2(R"({"name":"a","private_key_handle":"A!==","public_key_handle":""})"), std::nullopt,
         KeyFileError::Kind::Json, "Invalid symbol 33, offset 1."},
        {"ShortArray", v2(R"(["k","AQ=="])"), std::nullopt, KeyFileError::Kind::Json, "invalid length 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_key_file(c.bytes);
        if (c.key) {
            // On a failure the ASSERT leaves the whole test, so the rows after it are not run; the
            // trace names the row.
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, *c.key);
        } else {
            ASSERT_THAT(r, IsError(c.kind));
            EXPECT_THAT(r.error().display(), HasSubstr(c.text));
        }
    }
}

// A key directory under a private profile, and a file outside it that nothing may touch.
class KeyStore : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("velmora-keys-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        // Only the profile is created. The key directory stays missing, so that tests can see how
        // the store treats its absence and creates it.
        fs::create_directories(root_ / "profile");
        ::setenv("VELMORA_PROFILE_DIR", (root_ / "profile").c_str(), 1);
        // Must match the levels the store itself appends to the profile directory;
        // WriteProbeReadDelete compares the two.
        keys_ = root_ / "profile/AppData/Roaming/Microsoft/Crypto/BreltonKSP/GlobalPartition";
        outside_ = root_ / "outside";
        std::ofstream(outside_) << "precious";
    }
    void TearDown() override {
        ::unsetenv("VELMORA_PROFILE_DIR");
        // Removes links as entries and does not descend into their targets.
        fs::remove_all(root_);
    }
    // value() throws when the lookup fails, so tests of a failing lookup call build_key_file_path
    // directly.
    KeyFilePath path(std::string_view name) { return build_key_file_path(name).value(); }
    // The same path without the lookup's own record.
    KeyFilePath path_of(std::string_view name) { return KeyFilePath(keys_, std::string(name)); }
    std::string outside_content() {
        std::ifstream in(outside_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Needed before a test plants entries by hand or iterates over the directory; write_key_file
    // creates the levels on its own.
    void make_dir() { fs::create_directories(keys_); }
    // The names in the key directory, temporary files included.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        // The iteration order is unspecified, so callers compare the result with a list of one
        // name at most.
        for (const auto& e : fs::directory_iterator(keys_)) out.push_back(e.path().filename());
        return out;
    }

    fs::path root_;
    fs::path keys_;
    fs::path outside_;
};

TEST_F(KeyStore, WriteProbeReadDelete) {
    EXPECT_EQ(path("k").directory(), keys_);
    EXPECT_EQ(key_file_exists(path("k")), false);  // directory missing too

    const KeyData key{"k", {0, 0, 0, 0, 0, 4, 0, 2}, Bytes(8, 0)};
    // This first write also has to create the key directory, which the probe above found missing.
    ASSERT_TRUE(write_key_file(path("k"), *encode_key_file(key), WriteMode::CreateNew).has_value());
    EXPECT_EQ(key_file_exists(path("k")), true);
    EXPECT_EQ(check_for_key_handles_in_file_storage(path("k")), true);
    auto handles = get_key_handles_from_file_storage(path("k"));
    ASSERT_TRUE(handles.has_value());
    EXPECT_EQ(handles->private_key_handle, key.private_key_handle);
    EXPECT_FALSE(handles->public_key_handle.has_value());  // all zeros names no key object

    // A second creator does not overwrite; replacing is explicit.
    auto again = write_key_file(path("k"), text_bytes("other"), WriteMode::CreateNew);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().os_error(), EEXIST);
    // The refused creator must not have altered a byte of the first file.
    EXPECT_EQ(read_key_file(path("k")), *encode_key_file(key));
    ASSERT_TRUE(write_key_file(path("k"), text_bytes("replaced"), WriteMode::Replace).has_value());
    EXPECT_EQ(read_key_file(path("k")), text_bytes("replaced"));

    // Reading returned these eight letters as they are, but the handle lookup also decodes them,
    // and their last four bytes are neither version 1 nor version 2.
    auto bad = get_key_handles_from_file_storage(path("k"));
    EXPECT_THAT(bad, IsError(KeyStoreError::Kind::Format));

    ASSERT_TRUE(delete_key_file(path("k")).has_value());
    // A missing file is a plain `false` for the probe, while the handle lookup and the deletion
    // report it as an error.
    EXPECT_EQ(key_file_exists(path("k")), false);
    auto missing = get_key_handles_from_file_storage(path("k"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing, IsError(KeyStoreError::Kind::Io, "No such file or directory (os error 2)"));
    EXPECT_EQ(delete_key_file(path("k")).error().os_error(), ENOENT);
}

TEST_F(KeyStore, LinksAreNeverFollowed) {
    make_dir();
    fs::create_symlink(outside_, keys_ / "link");
    // The target does not exist. A store that looked through the link would take the name for
    // free, though an entry stands there.
    fs::create_symlink(root_ / "nowhere", keys_ / "dangling");

    // Probing and reading a link fail instead of reaching the file outside.
    auto probe = key_file_exists(path("link"));
    ASSERT_FALSE(probe.has_value());
    // ELOOP is what an open with O_NOFOLLOW reports when the last part of the path is a link.
    EXPECT_EQ(probe.error().os_error(), ELOOP);
    auto storage = check_for_key_handles_in_file_storage(path("link"));
    EXPECT_THAT(storage, IsError(KeyStoreError::Kind::FileStorage));
    EXPECT_FALSE(read_key_file(path("link")).has_value());

    // Creating over a link is refused; replacing swaps the entry, not the target.
    EXPECT_EQ(write_key_file(path("link"), text_bytes("x"), WriteMode::CreateNew).error().os_error(), EEXIST);
    ASSERT_TRUE(write_key_file(path("link"), text_bytes("new"), WriteMode::Replace).has_value());
    EXPECT_FALSE(fs::is_symlink(keys_ / "link"));
    EXPECT_EQ(read_key_file(path("link")), text_bytes("new"));
    EXPECT_EQ(outside_content(), "precious");

    // Deleting removes the link itself.
    fs::create_symlink(outside_, keys_ / "link2");
    ASSERT_TRUE(delete_key_file(path("link2")).has_value());
    // symlink_status looks at the entry itself; a plain exists() would follow the link and answer
    // for its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(keys_ / "link2")));
    ASSERT_TRUE(delete_key_file(path("dangling")).has_value());
    EXPECT_EQ(outside_content(), "precious");
}

TEST_F(KeyStore, OddEntriesAndNamesTouchNothingOutside) {
    make_dir();
    fs::create_directory(keys_ / "adir");
    ASSERT_EQ(::mkfifo((keys_ / "fifo").c_str(), 0600), 0);
    // An entry that is there but is no regular file gives an error, neither `true` nor `false`, so
    // a caller cannot mistake the name for a free one.
    EXPECT_FALSE(key_file_exists(path("adir")).has_value());
    EXPECT_FALSE(key_file_exists(path("fifo")).has_value());  // and does not block
    EXPECT_FALSE(read_key_file(path("fifo")).has_value());

    // The rows cover directory references, the empty name, both kinds of slash, a colon, a line
    // break, the prefix of the store's temporary files and a name one byte over the limit.
    for (std::string name : {std::string(".."), std::string("."), std::string(), std::string("../outside"), std::string("a/b"),
                             std::string("a\\b"), std::string("c:d"), std::string("new\nline"), std::string(".velmora-tmp-1"),
                             std::string(NAME_MAX + 1, 'n')}) {
        // Cuts the overlong name, which would otherwise fill the trace.
        SCOPED_TRACE(name.substr(0, 40));
        EXPECT_FALSE(is_plain_key_file_name(name));
        // No key can be stored under such a name, so the probe answers `false` without an error,
        // even for "..", which does exist as a directory.
        EXPECT_EQ(key_file_exists(path(name)), false);
        // Replace mode accepts an entry that already exists, so a refusal here is due to the name.
        auto w = write_key_file(path(name), text_bytes("x"), WriteMode::Replace);
        EXPECT_FALSE(w.has_value());
        EXPECT_FALSE(delete_key_file(path(name)).has_value());
    }
    EXPECT_EQ(outside_content(), "precious");
    EXPECT_TRUE(is_plain_key_file_name("my.key name"));
    // The other side of the limit: on Linux NAME_MAX is 255, so 255 bytes pass and the 256 in the
    // loop do not.
    EXPECT_TRUE(is_plain_key_file_name(std::string(NAME_MAX, 'n')));
}

TEST_F(KeyStore, ConcurrentCreatorsOneWinsAndNoTempFilesRemain) {
    constexpr int kWriters = 16;
    std::atomic<int> wins{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        // `i` is captured by value, because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] {
            auto r = write_key_file(path("race"), text_bytes("writer " + std::to_string(i)), WriteMode::CreateNew);
            if (r) {
                ++wins;
            } else if (r.error().os_error() == EEXIST) {
                // Any other error is counted on neither side, so it shows as a sum below 16.
                ++refused;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(refused.load(), kWriters - 1);
    // The listing includes temporary files, so one left behind by a loser would appear as a second
    // entry.
    EXPECT_EQ(entries(), std::vector<std::string>{"race"});
    const Bytes content = read_key_file(path("race")).value();
    // Which writer wins is open, so only the part common to all their texts is checked.
    EXPECT_THAT(std::string(content.begin(), content.end()), HasSubstr("writer "));
}

// A key overwritten in place replaces only the file its creation found: one another
// caller wrote since stays, a file gone meanwhile is created anew, and of two callers
// that found the same file exactly one replaces it.
TEST_F(KeyStore, ARecordedFileIsReplacedOnlyWhileItStillNamesTheRecordedKey) {
    const KeyData old{"k", {0, 0, 0, 0, 0, 4, 0, 2}, {0, 0, 0, 0, 0, 4, 0, 3}};
    // What the creation remembered: the two handles of the file it found, not the file's bytes.
    const KeyHandles recorded{old.private_key_handle, old.public_key_handle};
    const KeyData theirs{"k", {0, 0, 0, 0, 0, 4, 0, 8}, {0, 0, 0, 0, 0, 4, 0, 9}};
    const Bytes mine = *encode_key_file({"k", {0, 0, 0, 0, 0, 4, 0, 5}, {0, 0, 0, 0, 0, 4, 0, 6}});

    ASSERT_TRUE(write_key_file(path("k"), *encode_key_file(old), WriteMode::CreateNew).has_value());
    // The result has three forms: `true` when the recorded file was replaced, `false` when no file
    // was there and one was created, and EEXIST when something else stands at the name.
    EXPECT_EQ(replace_recorded_key_file(path("k"), mine, recorded), true);
    EXPECT_EQ(read_key_file(path("k")), mine);

    ASSERT_TRUE(write_key_file(path("k"), *encode_key_file(theirs), WriteMode::Replace).has_value());
    auto refused = replace_recorded_key_file(path("k"), mine, recorded);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().os_error(), EEXIST);
    EXPECT_EQ(read_key_file(path("k")), *encode_key_file(theirs));
    // Neither a file in another form nor a link is taken for the recorded one.
    ASSERT_TRUE(write_key_file(path("k"), text_bytes("not a key file"), WriteMode::Replace).has_value());
    EXPECT_EQ(replace_recorded_key_file(path("k"), mine, recorded).error().os_error(), EEXIST);
    ASSERT_TRUE(delete_key_file(path("k")).has_value());
    fs::create_symlink(outside_, keys_ / "k");
    EXPECT_EQ(replace_recorded_key_file(path("k"), mine, recorded).error().os_error(), EEXIST);
    // A refusal leaves the entry alone, so the link must still be a link and not a file of ours.
    EXPECT_TRUE(fs::is_symlink(keys_ / "k"));
    ASSERT_TRUE(delete_key_file(path("k")).has_value());

    EXPECT_EQ(replace_recorded_key_file(path("k"), mine, recorded), false);
    EXPECT_EQ(read_key_file(path("k")), mine);
    EXPECT_EQ(entries(), std::vector<std::string>{"k"});

    // Puts the recorded key back, since the step before left `mine` at the name.
    ASSERT_TRUE(write_key_file(path("k"), *encode_key_file(old), WriteMode::Replace).has_value());
    constexpr int kWriters = 8;
    std::atomic<int> wins{0};
    std::atomic<int> losses{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            // The handles start with 1 and so differ from the recorded ones. Once one writer has
            // won, its file no longer matches `recorded` and the others must be refused.
            const Bytes content = *encode_key_file({"k", {1, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i)}, {}});
            // Uses the path without the lookup, so that the threads meet in the replacement alone.
            auto r = replace_recorded_key_file(path_of("k"), content, recorded);
            if (r && *r) {
                ++wins;
            } else if (!r && r.error().os_error() == EEXIST) {
                // A result of `false` is counted on neither side. If a writer ever found the name
                // empty in the middle of another's replacement, the losses would fall short of 7.
                ++losses;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(losses.load(), kWriters - 1);
    EXPECT_EQ(entries(), std::vector<std::string>{"k"});
    EXPECT_EQ(outside_content(), "precious");
}

// A deleted key's file goes only while it names that key: one an overwrite published
// since stays, and whatever else stands at the name is an error and stays too.
TEST_F(KeyStore, ARecordedFileIsDeletedOnlyWhileItStillNamesTheDeletedKey) {
    const KeyData deleted{"k", {0, 0, 0, 0, 0, 4, 0, 2}, {0, 0, 0, 0, 0, 4, 0, 3}};
    const KeyHandles recorded{deleted.private_key_handle, deleted.public_key_handle};
    const Bytes theirs = *encode_key_file({"k", {0, 0, 0, 0, 0, 4, 0, 8}, {0, 0, 0, 0, 0, 4, 0, 9}});
    // Eight zero bytes stand for no private key object, so just the public half matches the
    // record. One matching half is not enough to delete the file.
    const Bytes public_only = *encode_key_file({"k", Bytes(8, 0), deleted.public_key_handle});
    const struct {
        const char* what;
        // Runs inside the loop, after the key directory exists. The ASSERTs in these lambdas leave
        // the lambda, not the test.
        std::function<void()> plant;  // what stands at the name; nothing for no file
        std::optional<bool> removed;  // none: refused with `os_error`
        int os_error;
    } rows[] = {
        {"the deleted key's file", [&] { ASSERT_TRUE(write_key_file(path("k"), *encode_key_file(deleted), WriteMode::Replace)); },
         true, 0},
        {"another key's file", [&] { ASSERT_TRUE(write_key_file(path("k"), theirs, WriteMode::Replace)); }, false, 0},
        {"a file naming one half of it", [&] { ASSERT_TRUE(write_key_file(path("k"), public_only, WriteMode::Replace)); },
         false, 0},
        {"no file", [] {}, std::nullopt, ENOENT},
        {"not a key file", [&] { ASSERT_TRUE(write_key_file(path("k"), text_bytes("not a key file"), WriteMode::Replace)); },
         std::nullopt, EINVAL},
        {"a link", [&] { fs::create_symlink(outside_, keys_ / "k"); }, std::nullopt, ELOOP},
        {"a folder", [&] { fs::create_directories(keys_ / "k" / "inside"); }, std::nullopt, EISDIR},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        make_dir();
        r.plant();
        // Taken before the call, so that a refusal can be checked against the state it found:
        // absent for the row without a file, present for the other refused rows.
        const bool planted = fs::symlink_status(keys_ / "k").type() != fs::file_type::not_found;
        auto result = delete_recorded_key_file(path("k"), recorded);
        if (r.removed) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(*result, *r.removed);
            // `true` means that the file is gone, `false` that another key's file was found and
            // left in place.
            EXPECT_EQ(fs::exists(fs::symlink_status(keys_ / "k")), !*r.removed);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().os_error(), r.os_error);
            EXPECT_EQ(fs::exists(fs::symlink_status(keys_ / "k")), planted);
        }
        // Frees the name for the next row, whatever stood there, a folder with contents included;
        // create_symlink would fail on a name in use.
        fs::remove_all(keys_ / "k");
    }
    EXPECT_EQ(outside_content(), "precious");

    // Against a replacement of the same file at the same time: whichever goes first, the
    // replacing key's file is what remains.
    constexpr int kRounds = 100;
    const Bytes deleted_file = *encode_key_file(deleted);
    // One round shows just one interleaving, so the race is repeated.
    for (int round = 0; round < kRounds; ++round) {
        // Resets the file to the deleted key. The temporary stream closes at the end of the
        // statement, so the content is complete before either side starts.
        std::ofstream(keys_ / "k", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(deleted_file.data()), static_cast<std::streamsize>(deleted_file.size()));
        // Holds both threads until the other has arrived; without it the deletion would often be
        // over before the new thread ran.
        std::barrier start(2);
        std::jthread replacing([&] {
            start.arrive_and_wait();
            (void)replace_recorded_key_file(path_of("k"), theirs, recorded);
        });
        start.arrive_and_wait();
        (void)delete_recorded_key_file(path("k"), recorded);
        // The file may be read only after both sides are done: the deletion has returned by now,
        // and this waits for the replacement.
        replacing.join();
        // If the deletion went first, the replacement found no file and created one. If the
        // replacement went first, the deletion met other handles and left the file.
        ASSERT_EQ(read_key_file(path("k")), theirs) << "round " << round;
    }
}

TEST_F(KeyStore, ListingShowsRegularFilesOnly) {
    // A key directory that does not exist yet lists as empty, not as an error.
    EXPECT_EQ(list_key_file_names(), std::vector<std::string>{});
    make_dir();
    // Written before "a", so the sorted result below cannot come from the order of creation.
    ASSERT_TRUE(write_key_file(path("b"), text_bytes("1"), WriteMode::CreateNew).has_value());
    ASSERT_TRUE(write_key_file(path("a"), text_bytes("1"), WriteMode::CreateNew).has_value());
    fs::create_symlink(outside_, keys_ / "link");
    fs::create_directory(keys_ / "dir");
    // This is a regular file, so its reserved prefix is what has to keep it out of the list.
    std::ofstream(keys_ / ".velmora-tmp-leftover") << "x";
    EXPECT_EQ(list_key_file_names(), (std::vector<std::string>{"a", "b"}));
}

// A record of the store, by level and text.
struct StoreRecord {
    spdlog::level::level_enum level;
    std::string text;
    // Lets a whole sequence of records be compared at once, order included.
    bool operator==(const StoreRecord&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StoreRecord.
void PrintTo(const StoreRecord& r, std::ostream* os) { *os << test_support::level_name(r.level) << " \"" << r.text << "\""; }

// Every record so far; each must carry the store's target.
std::vector<StoreRecord> store_records(const test_support::LogCapture& logs) {
    std::vector<StoreRecord> out;
    for (const auto& r : logs.records()) {
        // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
        // compile in a function that returns one.
        EXPECT_EQ(r.target, "velmora_sdk_common::key_files::file_storage");
        out.push_back({r.level, r.message});
    }
    return out;
}

TEST_F(KeyStore, OperationsLogWhatTheyDo) {
    using spdlog::level::debug;
    using spdlog::level::err;
    using spdlog::level::trace;
    using Records = std::vector<StoreRecord>;
    // Written by each build_key_file_path call; rows about other operations use path_of to keep it
    // out of their records.
    const StoreRecord building{trace, "Building key file path"};
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::function<void()> act;
        Records expected;
    };
    // A missing file is logged at debug level by a probe, a link at error level. The handle lookup
    // and the deletion also run on a missing file here, yet log just their trace line: the failure
    // goes to the caller through the result.
    const Case cases[] = {
        {"path", {}, [] { (void)build_key_file_path("k"); }, {building}},
        {"probe finds nothing", {}, [this] { (void)key_file_exists(path_of("k")); },
         {{debug, "Could not open file: No such file or directory (os error 2)"}}},
        {"probe meets a link",
         [this] {
             make_dir();
             fs::create_symlink(outside_, keys_ / "link");
         },
         [this] { (void)key_file_exists(path_of("link")); },
         {{err, "Failed to open file: Too many levels of symbolic links (os error 40)"}}},
        {"existence check", {}, [this] { (void)check_for_key_handles_in_file_storage(path_of("k")); },
         {{trace, "Checking for key handles in file storage"},
          {debug, "Could not open file: No such file or directory (os error 2)"}}},
        {"handle lookup", {}, [this] { (void)get_key_handles_from_file_storage(path_of("k")); },
         {{trace, "Getting key handles from file storage"}}},
        {"deletion", {}, [this] { (void)delete_key_file(path_of("k")); }, {{trace, "Deleting file with symlink"}}},
        {"profile directory unavailable", [] { ::setenv("VELMORA_PROFILE_DIR", "relative", 1); },
         [] { (void)build_key_file_path("k"); }, {building, {err, "winerror Invalid argument (os error 22)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each row an empty store and the proper profile variable again, whatever the row
        // before planted or set.
        TearDown();
        SetUp();
        // Rows without preparation hold an empty std::function, and calling that would throw
        // std::bad_function_call.
        if (c.setup) c.setup();
        // Constructed anew for each row and after its setup, because the comparison below covers
        // every record it holds.
        test_support::LogCapture logs;
        c.act();
        EXPECT_EQ(store_records(logs), c.expected);
    }
}

TEST_F(KeyStore, RelativeProfileDirectoryFailsTheLookup) {
    ::setenv("VELMORA_PROFILE_DIR", "relative", 1);
    // A relative profile would make the key directory depend on the working directory, so the
    // lookup refuses it with EINVAL instead of resolving it.
    auto dir = legacy_global_partition_dir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().os_error(), EINVAL);
    EXPECT_FALSE(build_key_file_path("k").has_value());
}

// Every level of the profile and key directory the store creates is writable by its owner
// only, whatever the umask: no other account can remove or replace a key file. Levels that
// exist already keep the modes they have.
TEST_F(KeyStore, DirectoriesItCreatesLetNoOtherAccountWrite) {
    // With umask 0 the modes seen are the ones the store asked for. Under the common 022 a request
    // for 0777 would also come out as 0755 and the test could not tell them apart.
    const test_support::UmaskScope open_umask(0);
    // The levels from `from` down to the key directory, below `base`.
    const auto chain = [](fs::path base, std::size_t from) {
        const char* levels[] = {"AppData", "Roaming", "Microsoft", "Crypto", "BreltonKSP", "GlobalPartition"};
        std::vector<fs::path> out;
        for (std::size_t i = 0; i < std::size(levels); ++i) {
            base /= levels[i];
            // `base` grows at each level, but levels before `from` are not returned: from
            // "profile" with 1, the list starts at profile/AppData/Roaming.
            if (i >= from) out.push_back(base);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<fs::path> created;                // below root_, each 0755
        std::vector<std::pair<fs::path, int>> kept;  // below root_, with the mode they had
    };
    std::vector<fs::path> fresh = {"fresh", "fresh/profile"};
    // Together with the two entries above this makes eight directories, the profile and its parent
    // included.
    for (auto& level : chain("fresh/profile", 0)) fresh.push_back(level);
    const std::vector<Case> cases = {
        {"no level exists", [&] { ::setenv("VELMORA_PROFILE_DIR", (root_ / "fresh/profile").c_str(), 1); }, fresh, {}},
        {"some levels exist with modes of their own",
         [&] {
             ::setenv("VELMORA_PROFILE_DIR", (root_ / "profile").c_str(), 1);
             fs::create_directories(root_ / "profile/AppData");
             ::chmod((root_ / "profile").c_str(), 0711);
             ::chmod((root_ / "profile/AppData").c_str(), 01777);
         },
         chain("profile", 1),
         {{"profile", 0711}, {"profile/AppData", 01777}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const KeyData key{"k", {0, 0, 0, 0, 0, 4, 0, 2}, Bytes(8, 0)};
        // Has to follow arrange(), which sets the profile variable that the lookup reads.
        const KeyFilePath at = path("k");
        ASSERT_TRUE(write_key_file(at, *encode_key_file(key), WriteMode::CreateNew).has_value());
        for (const auto& dir : c.created) EXPECT_EQ(test_support::mode_of((root_ / dir).c_str()), 0755) << dir;
        // The sticky bit and the wide permissions of 01777 must survive as they are: the store
        // sets modes on levels it creates, not on those it finds.
        for (const auto& [dir, mode] : c.kept) EXPECT_EQ(test_support::mode_of((root_ / dir).c_str()), mode) << dir;
        // The same rule for the key file itself: others may read it, while only the owner may
        // write it.
        EXPECT_EQ(test_support::mode_of((at.directory() / "k").c_str()), 0644);
    }
}
}  // namespace key_files_test
}  // namespace velmora::common
