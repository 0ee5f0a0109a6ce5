// A request carrying key material or a password must reach the wire, and an answer
// carrying key material the caller, without an unwiped copy in ordinary memory: every
// ordinary heap block freed on the client's threads during such a send is kept aside and
// searched afterwards, and the secret storage the send used must have been wiped before
// it went back. A plain copy dropped on purpose shows that the search finds what it
// looks for. Also the single send that keeps to the caller's time limit.
//
// This file replaces the global allocation operators, so it is compiled alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <boost/asio/post.hpp>
#include <openssl/evp.h>

#include "codec/object_commands.hpp"
#include "codec/user_commands.hpp"
#include "connection/connection_login.hpp"
#include "connection/tests/login_loopback_fixture.hpp"
#include "connection/request_loop.hpp"
#include "secret_alloc/maybe_mlock_buffer.hpp"
#include "support/error_matchers.hpp"

namespace velmora::connection::secret_send_test {

using test_support::IsError;

// A value no ordinary buffer holds by chance (24 bytes: a masked object's size).
constexpr std::array<std::uint8_t, 24> kSecret = {0x5E, 0xC1, 0x7A, 0x03, 0x9D, 0xB4, 0x26, 0xE8,
                                                  0x41, 0xFA, 0x6C, 0x17, 0xD3, 0x88, 0x2B, 0x95,
                                                  0x70, 0x0E, 0xC9, 0x54, 0xA1, 0x3F, 0xB6, 0x62};

// Freed blocks are copied here while watching; the search runs once the send is over.
constexpr std::size_t kArenaSize = 32U << 20U;
std::array<std::uint8_t, kArenaSize> g_arena;
std::atomic<std::size_t> g_arena_used{0};
std::atomic<bool> g_arena_overflow{false};
std::atomic<bool> g_watching{false};
// Frees being copied now: the watch ends only once none is, so the scan reads whole blocks.
std::atomic<int> g_copying{0};
// Set on the client runtime's threads and the test's: the simulated HSM's threads open
// the request and may hold its bytes in any buffer.
thread_local bool t_client = false;

void keep(const void* p, std::size_t n) noexcept {
    if (!t_client || p == nullptr || n == 0) return;
    g_copying.fetch_add(1);
    if (g_watching.load()) {
        const std::size_t at = g_arena_used.fetch_add(n + 1);
        if (at + n + 1 > kArenaSize) {
            g_arena_overflow = true;
        } else {
            std::memcpy(g_arena.data() + at, p, n);
            g_arena[at + n] = 0;  // blocks are never searched across their ends by chance
        }
    }
    g_copying.fetch_sub(1);
}

}  // namespace velmora::connection::secret_send_test

// Ordinary heap blocks are kept as they are freed (sized frees carry the length). They
// are handed out zeroed: the simulated HSM's threads free their copies of the secret
// unwiped, and a client block later made from that memory would otherwise carry them in
// the part it never writes (a string's spare capacity), as if the client had left them.
void* operator new(std::size_t n) {
    if (n == 0) n = 1;
    if (void* p = std::malloc(n)) return std::memset(p, 0, n);
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
    velmora::connection::secret_send_test::keep(p, n);
    std::free(p);
}

namespace velmora::connection::secret_send_test {

using login_testing::kCryptoHandle;
using login_testing::LoginLoopbackTest;
using marshaling::Bytes;
using secret_alloc::SecretVec;

constexpr std::uint8_t kLibraryMessage = 0x56;
constexpr std::uint16_t kLoginOpcode = 0x0D;
constexpr std::uint16_t kImportOpcode = 0xF1;  // insert masked object: key material in its payload

struct Released {
    std::atomic<std::size_t> blocks{0};
    std::atomic<std::size_t> largest{0};
    std::atomic<bool> all_wiped{true};
};

void observe(void* context, const std::uint8_t* data, std::size_t len, bool) {
    auto* r = static_cast<Released*>(context);
    ++r->blocks;
    for (std::size_t seen = r->largest.load(); len > seen && !r->largest.compare_exchange_weak(seen, len);) {
    }
    if (!std::all_of(data, data + len, [](std::uint8_t b) { return b == 0; })) r->all_wiped = false;
}

bool kept_blocks_hold(std::span<const std::uint8_t> pattern) {
    const std::size_t used = std::min(g_arena_used.load(), kArenaSize);
    const auto end = g_arena.begin() + static_cast<std::ptrdiff_t>(used);
    return std::search(g_arena.begin(), end, pattern.begin(), pattern.end()) != end;
}

bool holds(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> pattern) {
    return std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end()) != bytes.end();
}

// Where in `command` the password block lies: the 16-byte IV whose next 16 bytes open,
// under the key, to the start of the password.
std::optional<std::size_t> password_block_at(std::span<const std::uint8_t> command,
                                             const std::array<std::uint8_t, 32>& key) {
    for (std::size_t at = 0; at + 32 <= command.size(); ++at) {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        std::array<std::uint8_t, 16> plain{};
        int len = 0;
        if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), command.data() + at) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, command.data() + at + 16, 16) != 1) {
            return std::nullopt;
        }
        if (std::equal(plain.begin(), plain.end(), kSecret.begin())) return at;
    }
    return std::nullopt;
}

class SecretSendTest : public LoginLoopbackTest {
public:
    void SetUp() override {
        LoginLoopbackTest::SetUp();
        t_client = true;
        // One task per worker, each held until all have started: every worker gets one.
        const int workers = rt_.thread_count();
        auto started = std::make_shared<std::latch>(workers);
        auto tagged = std::make_shared<std::latch>(workers);
        for (int i = 0; i < workers; ++i) {
            boost::asio::post(rt_.context(), [started, tagged] {
                t_client = true;
                started->arrive_and_wait();
                tagged->count_down();
            });
        }
        tagged->wait();
        // The HSM's side of the test command: it answers once it saw the secret.
        sim_->on(kLibraryMessage, kImportOpcode, [seen = seen_](const sim::SimRequest& r) {
            if (holds(r.body, kSecret)) ++*seen;
            return sim::SimReply::ok();
        });
    }
    void TearDown() override {
        g_watching = false;
        secret_alloc::testing::set_release_observer(nullptr, nullptr);
        LoginLoopbackTest::TearDown();
    }

    struct Watched {
        bool ok = false;
        std::size_t released = 0;  // secret storage blocks given back
        std::size_t largest = 0;   // the largest of them
        bool all_wiped = false;
    };
    // Runs `send` with the scan on; the blocks kept are searched afterwards.
    Watched watch(const std::function<bool()>& send) {
        Released released;
        g_arena_used = 0;
        g_arena_overflow = false;
        secret_alloc::testing::set_release_observer(&observe, &released);
        g_watching = true;
        const bool ok = send();
        g_watching = false;
        // A runtime thread may still be copying a block it freed before the flag fell.
        while (g_copying.load() != 0) std::this_thread::yield();
        secret_alloc::testing::set_release_observer(nullptr, nullptr);
        EXPECT_FALSE(g_arena_overflow.load()) << "more freed than the scan keeps";
        return {ok, released.blocks.load(), released.largest.load(), released.all_wiped.load()};
    }

    // A command carrying the secret, built before the scan starts.
    static marshaling::HsmRequest import_request() {
        return codec::create_insert_masked_object_request(kCryptoHandle, 0x123, kSecret, false).value();
    }
    static marshaling::SecretHsmRequest secret_import_request() {
        const auto plain = import_request();
        const auto ext = plain.extended_header();
        return marshaling::SecretHsmRequest(plain.header(), Bytes(ext.begin(), ext.end()),
                                            SecretVec::copy_of(plain.payload()));
    }

    std::shared_ptr<std::atomic<int>> seen_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(SecretSendTest, ARequestCarryingASecretLeavesNoUnwipedCopy) {
    struct Case {
        const char* name;
        std::function<SendResult(SecretSendTest&, std::shared_ptr<HsmConnection>)> send;
        bool found;             // in a freed ordinary block
        bool laid_out_secretly;  // the packet data held in secret storage
    };
    const auto send_plain = [](SecretSendTest& t, std::shared_ptr<HsmConnection> c) {
        auto request = std::make_shared<marshaling::HsmRequest>(import_request());
        return t.rt_.run([](std::shared_ptr<HsmConnection> c,
                            std::shared_ptr<marshaling::HsmRequest> r) -> boost::asio::awaitable<SendResult> {
            co_return co_await send_request(*c, std::move(*r));
        }(std::move(c), request));
    };
    const Case cases[] = {
        // The scan itself: a copy dropped unwiped on a client thread is found.
        {"ordinary request and a plain copy dropped on the runtime",
         [send_plain](SecretSendTest& t, std::shared_ptr<HsmConnection> c) {
             auto answer = send_plain(t, std::move(c));
             t.rt_.run([]() -> boost::asio::awaitable<int> {
                 const Bytes copy(kSecret.begin(), kSecret.end());
                 co_return static_cast<int>(copy.size());
             }());
             return answer;
         },
         true, false},
        // The simulated HSM frees its copies of the secret unwiped; a client block made later
        // from that memory and freed without being written holds none of the client's bytes.
        {"ordinary request and a block over memory left holding the secret",
         [send_plain](SecretSendTest& t, std::shared_ptr<HsmConnection> c) {
             auto answer = send_plain(t, std::move(c));
             t.rt_.run([]() -> boost::asio::awaitable<int> {
                 constexpr std::size_t kBlock = 96;
                 // Past the allocator's own links at the front of a free block.
                 constexpr std::size_t kAt = 32;
                 auto* left = static_cast<std::uint8_t*>(std::malloc(kBlock));
                 if (left == nullptr) co_return 0;
                 std::copy(kSecret.begin(), kSecret.end(), left + kAt);
                 asm volatile("" : : "r"(left) : "memory");  // the copy is not optimised away
                 std::free(left);  // not through operator delete: not kept
                 void* reused = ::operator new(kBlock);  // the same memory, as glibc hands it back
                 ::operator delete(reused, kBlock);
                 co_return 1;
             }());
             return answer;
         },
         false, false},
        // An ordinary request wipes its own buffers; its bytes still sit in ordinary memory.
        {"ordinary request", send_plain, false, false},
        {"secret request",
         [](SecretSendTest& t, std::shared_ptr<HsmConnection> c) {
             auto request = std::make_shared<marshaling::SecretHsmRequest>(secret_import_request());
             return t.rt_.run([](std::shared_ptr<HsmConnection> c,
                                 std::shared_ptr<marshaling::SecretHsmRequest> r) -> boost::asio::awaitable<SendResult> {
                 co_return co_await send_secret_request(*c, std::move(*r));
             }(std::move(c), request));
         },
         false, true},
    };
    const std::size_t payload_size = import_request().payload().size();
    auto connection = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int seen_before = seen_->load();
        const auto w = watch([&] {
            const auto answer = c.send(*this, connection);
            if (!answer) ADD_FAILURE() << answer.error().display();
            return answer.has_value() && answer->header.status == 0;
        });
        EXPECT_TRUE(w.ok);
        EXPECT_EQ(seen_->load(), seen_before + 1) << "the HSM got the secret";
        EXPECT_EQ(kept_blocks_hold(kSecret), c.found);
        EXPECT_TRUE(w.all_wiped);
        EXPECT_EQ(w.largest >= payload_size, c.laid_out_secretly) << w.largest;
    }
}

TEST_F(SecretSendTest, ALoginLeavesNeitherThePasswordNorItsEncryptedBlockInOrdinaryMemory) {
    auto connection = connected();
    auto command = std::make_shared<std::pair<std::mutex, Bytes>>();
    sim_->on(kLibraryMessage, kLoginOpcode, [command](const sim::SimRequest& r) {
        std::lock_guard lock(command->first);
        command->second = r.body;
        return sim::SimReply::ok(Bytes(16, 0));  // the answer record of a login taken
    });
    UserCredentials creds;
    creds.user_type = codec::UserType::QX_CRYPTO_OFFICER;
    creds.username = marshaling::new_fixed_username("admin").value();
    creds.password = SecretVec::copy_of(kSecret);

    const auto w = watch([&] {
        const auto result = rt_.run(login_hsm_connection(*connection, creds));
        if (!result) ADD_FAILURE() << result.error().display();
        return result.has_value();
    });
    EXPECT_TRUE(w.ok);
    EXPECT_GT(w.released, 0U);
    EXPECT_TRUE(w.all_wiped);
    EXPECT_FALSE(kept_blocks_hold(kSecret)) << "the password";

    std::lock_guard lock(command->first);
    const auto at = password_block_at(command->second, pek());
    ASSERT_TRUE(at.has_value()) << "the HSM got the password encrypted under its key";
    const std::span<const std::uint8_t> block(command->second.data() + *at, 32);
    EXPECT_FALSE(kept_blocks_hold(block)) << "the encrypted password block";
}

TEST_F(SecretSendTest, AnAnswerCarryingASecretIsDecryptedIntoSecretStorage) {
    auto connection = connected();
    sim_->on(kLibraryMessage, kImportOpcode,
             [](const sim::SimRequest&) { return sim::SimReply::ok(Bytes(kSecret.begin(), kSecret.end())); });
    const auto w = watch([&] {
        auto answer = rt_.run(send_request_with_secret_response(*connection, import_request()));
        if (!answer) ADD_FAILURE() << answer.error().display();
        return answer.has_value() && holds(answer->payload.as_slice(), kSecret);
    });
    EXPECT_TRUE(w.ok) << "the answer's data";
    EXPECT_FALSE(kept_blocks_hold(kSecret));
    EXPECT_GT(w.released, 0U);
    EXPECT_TRUE(w.all_wiped);
}

TEST_F(SecretSendTest, ASendKeepsToTheCallersTimeLimit) {
    auto connection = connected();
    sim_->on(kLibraryMessage, kImportOpcode, [](const sim::SimRequest&) { return std::optional<sim::SimReply>(); });
    // The connection's own limit is far longer than any test runs.
    auto answer = rt_.run(send_request_with_timeout(*connection, import_request(), std::chrono::milliseconds(100)));
    EXPECT_THAT(answer, IsError(core::HsmConnectionErrorKind::Timeout));
}

}  // namespace velmora::connection::secret_send_test
