// Requests and packet data that carry secrets must keep them out of ordinary memory.
// Every ordinary heap block freed while a case runs is searched for the secret, and every
// block of secret storage given back is recorded, so that a case can tell where a
// request's bytes lived.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "marshaling/e2e_packing.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/request_builder.hpp"
#include "marshaling/secret_packet.hpp"
#include "secret_alloc/maybe_mlock_buffer.hpp"

namespace {

// A value no ordinary buffer holds by chance.
constexpr std::array<std::uint8_t, 20> kSecret = {0x9E, 0x37, 0x79, 0xB9, 0x7F, 0x4A, 0x7C, 0x15, 0xF3, 0x9C,
                                                  0xC0, 0x60, 0x5C, 0xED, 0xC8, 0x34, 0x10, 0x82, 0x27, 0x6B};

std::atomic<bool> g_watching{false};
std::atomic<int> g_leaks{0};

void inspect(const void* p, std::size_t n) noexcept {
    if (!g_watching || p == nullptr) return;
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (std::search(b, b + n, kSecret.begin(), kSecret.end()) != b + n) ++g_leaks;
}

}  // namespace

// Ordinary heap blocks are checked as they are freed (sized frees carry the length).
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t n) noexcept {
    inspect(p, n);
    std::free(p);
}

namespace velmora::marshaling {
namespace {

using B = std::vector<std::uint8_t>;

// Watches one case: ordinary frees holding the secret, and the secret storage given back.
class Watch {
public:
    Watch() {
        g_leaks = 0;
        secret_alloc::testing::set_release_observer(&Watch::observe, this);
        g_watching = true;
    }
    ~Watch() {
        g_watching = false;
        secret_alloc::testing::set_release_observer(nullptr, nullptr);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    [[nodiscard]] static int leaks() { return g_leaks; }
    [[nodiscard]] bool all_wiped() const { return all_wiped_; }
    // Whether [p, p + n) lay in secret storage given back so far.
    [[nodiscard]] bool held_in_secret_storage(const std::uint8_t* p, std::size_t n) const {
        return std::any_of(blocks_.begin(), blocks_.end(), [&](const auto& b) {
            return std::less_equal<>()(b.first, p) && std::less_equal<>()(p + n, b.first + b.second);
        });
    }

private:
    static void observe(void* context, const std::uint8_t* data, std::size_t len, bool) {
        auto* w = static_cast<Watch*>(context);
        w->blocks_.emplace_back(data, len);
        w->all_wiped_ = w->all_wiped_ && std::all_of(data, data + len, [](std::uint8_t b) { return b == 0; });
    }

    std::vector<std::pair<const std::uint8_t*, std::size_t>> blocks_;
    bool all_wiped_ = true;
};

// Filler, the secret, filler: in one allocation, so that building it frees no copy.
B with_secret(std::size_t before, std::size_t after = 4) {
    B b;
    b.reserve(before + kSecret.size() + after);
    b.insert(b.end(), before, 0x11);
    b.insert(b.end(), kSecret.begin(), kSecret.end());
    b.insert(b.end(), after, 0x22);
    return b;
}

// A library-style command whose one input is `input`.
RequestDescriptor descriptor(std::span<const std::uint8_t> input, std::uint16_t out_len = 24) {
    RequestDescriptor d;
    d.opcode = 0xE2;
    d.cls = kClassManagement;
    d.timeout = kTimeoutManagement;
    d.session = 5;
    d.in_total = static_cast<std::uint16_t>(input.size());
    d.out_total = out_len;
    d.add_input(input);
    d.add_output(out_len);
    return d;
}

// A request offers no way to move its payload out past the wipe.
template <class R>
concept HandsOutItsPayload =
    requires(R& r) { r.payload_mut(); } || requires(R&& r) { std::move(r).take_payload(); };
static_assert(!HandsOutItsPayload<HsmRequest>);

TEST(SecretRequests, PlainRequestWipesEveryPayloadItGivesUp) {
    struct Row {
        const char* name;
        std::function<void(HsmRequest)> give_up;  // the request holds the secret
    };
    const Row rows[] = {
        {"dropped", [](HsmRequest) {}},
        {"moved, then both dropped", [](HsmRequest r) { HsmRequest other(std::move(r)); }},
        {"moved over", [](HsmRequest r) { r = HsmRequest(MessageHeader{}, {}, B(3, 1)); }},
        {"copied over", [](HsmRequest r) {
             const HsmRequest other(MessageHeader{}, {}, B(3, 1));
             r = other;
         }},
        {"copied, then both dropped", [](HsmRequest r) { const HsmRequest copy(r); }},
        {"copied onto another, then both dropped", [](HsmRequest r) {
             HsmRequest other(MessageHeader{}, {}, B(3, 1));
             other = r;
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        HsmRequest request(MessageHeader{}, {}, with_secret(16));
        Watch watch;
        r.give_up(std::move(request));
        EXPECT_EQ(Watch::leaks(), 0) << "an ordinary buffer holding the secret was freed unwiped";
    }
}

TEST(SecretRequests, SizedSecretBuilderAssemblesOnlyIntoSecretStorage) {
    // Inputs from small to close to the largest payload.
    for (const std::size_t before : {0u, 100u, 60000u}) {
        SCOPED_TRACE(before);
        const B input = with_secret(before);
        const std::uint8_t* payload = nullptr;
        std::size_t size = 0;
        Watch watch;
        {
            auto r = invoke_secret_request_builder(
                [&](AssembledRequest& a) { return build_result(assemble_request(descriptor(input), 0, 0, a)); });
            ASSERT_TRUE(r.has_value()) << r.error().display();
            payload = r->payload().data();
            size = r->payload().size();
            EXPECT_EQ(r->header().in_len, size);
        }
        EXPECT_EQ(Watch::leaks(), 0) << "an ordinary buffer holding the secret was freed unwiped";
        EXPECT_TRUE(watch.held_in_secret_storage(payload, size)) << "the payload lived in ordinary memory";
        EXPECT_TRUE(watch.all_wiped());
    }
}

TEST(SecretRequests, SecretPacketDataMatchesThePlainFormInSecretStorage) {
    // One fragment, and two with the secret in the second.
    for (const std::size_t before : {30u, 9000u}) {
        SCOPED_TRACE(before);
        const B input = with_secret(before);
        AssembledRequest assembled;
        ASSERT_EQ(assemble_request(descriptor(input, 40), 0, 0, assembled), rc::kSuccess);
        MessageHeader plain_header = assembled.header;
        auto plain = prepare_packet_data(assembled.payload, plain_header, 0x1A);
        ASSERT_TRUE(plain.has_value());
        const auto body = secret_alloc::SecretVec::copy_of(assembled.payload);

        const std::uint8_t* packet = nullptr;
        std::size_t size = 0;
        Watch watch;
        {
            MessageHeader header = assembled.header;
            auto secret = prepare_secret_packet_data(body.as_slice(), header, 0x1A);
            ASSERT_TRUE(secret.has_value());
            EXPECT_TRUE(std::ranges::equal(secret->packet.as_slice(), plain->packet));
            EXPECT_EQ(secret->frag0_len, plain->frag0_len);
            EXPECT_EQ(secret->frag1_len, plain->frag1_len);
            EXPECT_EQ(header, plain_header);
            packet = secret->packet.data();
            size = secret->packet.size();
        }
        EXPECT_EQ(Watch::leaks(), 0);
        EXPECT_TRUE(watch.held_in_secret_storage(packet, size));
        EXPECT_TRUE(watch.all_wiped());
    }
    MessageHeader h;
    EXPECT_EQ(prepare_secret_packet_data(B(39, 0), h, 1).error(), rc::kInvalidMessage);
}

}  // namespace
}  // namespace velmora::marshaling
