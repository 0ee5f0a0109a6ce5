#include "marshaling/requests/object_search_requests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "marshaling/requests/tests/payload_view.hpp"

namespace velmora::marshaling {
namespace object_search_requests_test {

using testing::be;
using testing::Bytes;
using testing::text_bytes;
using testing::view;

Bytes entry(std::uint32_t type, const Bytes& value) {
    Bytes out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(type >> (8 * i)));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value.size() >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 30 bytes, two entries: class 2 and a 10-byte label.
const Bytes kTwoEntries = cat({entry(0x000, text_bytes("2\n")), entry(0x003, text_bytes("abcdefghijkl"))});

TEST(FindObjectsRequest, SearchRecordPrefixAndOutputs) {
    struct Row {
        const char* name;
        std::uint32_t session;
        std::uint32_t node;
        std::uint32_t start;
        std::uint32_t count;
        std::uint32_t node_sent;
        std::uint16_t list_len;
    };
    const Row rows[] = {
        {"node from session bits 24-29", 0x05000007, 0, 0x0000ABCD, 1100, 5, 8800},
        {"caller's node value", 0x05000007, 9, 0, 3, 9, 24},
        {"count 0 asks for 256 bytes", 7, 0, 0, 0, 0, 256},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        AssembledRequest out;
        ASSERT_EQ(return_code(build_find_objects_request({.session_handle = r.session,
                                                          .node_value = r.node,
                                                          .start_value = r.start,
                                                          .search_template = kTwoEntries,
                                                          .handle_count = r.count},
                                                         out)),
                  0u);
        const auto v = view(out);
        ASSERT_EQ(v.input_lens(), (std::vector<std::size_t>{20, 12, 30}));
        const Bytes& rec = v.inputs[0];
        EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 8),
                  (Bytes{static_cast<std::uint8_t>(r.start >> 24), static_cast<std::uint8_t>(r.start >> 16),
                         static_cast<std::uint8_t>(r.start >> 8), static_cast<std::uint8_t>(r.start), 0, 0, 0, 0}));
        EXPECT_EQ(be(rec, 12, 4), r.session & 0x3FFFFFFF);
        EXPECT_EQ(be(rec, 16, 4), r.node_sent);
        EXPECT_EQ(v.inputs[1], (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x2A}));
        EXPECT_EQ(v.inputs[2], kTwoEntries);
        EXPECT_EQ(v.in_total, 62);
        EXPECT_EQ(v.param_a, 62);
        EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24, r.list_len}));
        EXPECT_EQ(v.timeout, 120u);
        EXPECT_EQ(out.header.opcode, kOpFindObjects);
        EXPECT_EQ(out.header.msg_type, 0x56);
        EXPECT_EQ(out.header.req_type, 0);
    }
}

TEST(FindObjectsRequest, OperationContextTravelsInTheHeader) {
    const std::uint32_t count = 1;
    const std::uint64_t ctx = 0x1122334455667788ULL;
    AssembledRequest out;
    ASSERT_EQ(return_code(build_find_objects_request({.session_handle = 1,
                                                      .node_value = 0,
                                                      .start_value = 0,
                                                      .search_template = kTwoEntries,
                                                      .handle_count = count,
                                                      .op_ctx = ctx},
                                                     out)),
              0u);
    EXPECT_EQ(out.header.op_ctx, ctx);
}

TEST(FindObjectsRequest, RefusedArguments) {
    const std::uint32_t count = 1;
    const std::uint32_t huge = 0x20000000;
    const Bytes long_tmpl = entry(0x003, Bytes(8192 - 8, 'a'));  // exactly 8192: the total is too long
    const Bytes too_long = entry(0x003, Bytes(8193 - 8, 'a'));
    const Bytes cut = Bytes(kTwoEntries.begin(), kTwoEntries.end() - 1);
    struct Row {
        const char* name;
        std::optional<Bytes> tmpl;
        const std::uint32_t* count;
        ReturnCode code;
    } rows[] = {
        {"no template", std::nullopt, &count, rc::kInvalidArguments},
        {"no count", kTwoEntries, nullptr, rc::kInvalidArguments},
        {"entry runs past the end", cut, &count, rc::kInvalidArguments},
        {"template above 8192", too_long, &count, rc::kInputTooLong},
        {"input total above 8192", long_tmpl, &count, rc::kInputTooLong},
        {"handle list beyond 32 bits", kTwoEntries, &huge, rc::kInvalidArguments},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        AssembledRequest out;
        std::optional<std::span<const std::uint8_t>> t;
        if (r.tmpl) t = *r.tmpl;
        EXPECT_EQ(return_code(build_find_objects_request(
                      {.session_handle = 1,
                       .node_value = 0,
                       .start_value = 0,
                       .search_template = t,
                       .handle_count = r.count != nullptr ? std::optional(*r.count) : std::nullopt},
                      out)),
                  r.code);
    }
}

TEST(FindObjectsByHandle, TheCodecsSearchTemplate) {
    std::uint32_t count = 1;
    AssembledRequest out;
    ASSERT_EQ(return_code(build_find_objects_by_handle_request({.session_handle = 0x40000003,
                                                                .node_value = 0,
                                                                .handle = (std::uint64_t{1} << 32) + 0xABCD,
                                                                .criteria = {},
                                                                .handle_count = count},
                                                               out)),
              0u);
    const auto v = view(out);
    EXPECT_EQ(out.header.opcode, kOpFindObjectsByHandle);
    EXPECT_EQ(Bytes(v.inputs[0].begin(), v.inputs[0].begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0xAB, 0xCD}));
    const Bytes expected = cat({entry(0x171, Bytes{'1', '\n'}), entry(0x80000000, cat({text_bytes("m_value:"), Bytes(4, 0)}))});
    ASSERT_EQ(expected.size(), 30u);
    EXPECT_EQ(v.inputs[2], expected);
    EXPECT_EQ(v.inputs[1], (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 42}));
    EXPECT_EQ(v.out_lens, (std::vector<std::uint16_t>{24, 8}));
    EXPECT_EQ(count, 1u);
}

TEST(SearchTemplate, EntriesInOrder) {
    std::array<std::uint32_t, 2> sessions = {0xC0000005, 6};
    const std::array<std::uint16_t, 2> users = {3, 0x0102};
    const Bytes label = text_bytes("k1");
    const Bytes id = {9, 9};
    const Bytes modulus(4, 0xAA);
    SearchCriteria c;
    c.object_class = 2;
    c.key_type = 0;
    c.token = 0;
    c.sessions = sessions;
    c.share_users = users;
    c.label = label;
    c.id = id;
    c.modulus = modulus;
    const auto t = build_search_template(c);
    ASSERT_TRUE(t.has_value());
    const Bytes expected = cat({
        entry(0x000, text_bytes("2\n")),
        entry(0x100, text_bytes("0\n")),
        entry(0x001, Bytes{'0', 0}),  // this template's own flag form: digit and NUL
        entry(0x80000000, cat({text_bytes("sessns:"), Bytes{0, 2, 0, 0, 0, 5, 0, 0, 0, 6}})),
        entry(0x171, Bytes{'3', '\n'}),
        entry(0x80000000, cat({text_bytes("users:"), Bytes{0, 0, 0, 3, 1, 2}})),
        entry(0x80000000, cat({text_bytes("m_value:"), Bytes(4, 0)})),
        entry(0x003, label),
        entry(0x102, id),
        entry(0x120, modulus),
        entry(0x121, text_bytes("32\n")),
    });
    EXPECT_EQ(t->bytes, expected);
    EXPECT_EQ(t->attribute_count, 11u);
    EXPECT_EQ(sessions[0], 5u) << "listed sessions are masked in place";
}

TEST(SearchTemplate, CriteriaThatCannotBeExpressed) {
    const std::array<std::uint16_t, 9> nine_users{};
    const Bytes big_label(4096, 'x');
    struct Row {
        const char* name;
        SearchCriteria c;
    };
    Row rows[] = {
        {"public key with AES type", {.object_class = 2, .key_type = 31}},
        {"secret key with RSA type", {.object_class = 4, .key_type = 0}},
        {"nine share users", {.share_users = nine_users}},
        {"M value above users + 1", {.m_value = 3}},
        {"beyond 4096 bytes", {.label = big_label}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(build_search_template(r.c).has_value());
    }
}

TEST(FindObjectsByHandle, RefusedArguments) {
    const Bytes upper = text_bytes("PUBLIC");
    const Bytes priv = text_bytes("Private");
    struct Row {
        const char* name;
        SearchCriteria c;
        ReturnCode code;
    } rows[] = {
        {"label PUBLIC", {.label = upper}, kReservedLabel},
        {"label Private", {.label = priv}, kReservedLabel},
        {"class 1", {.object_class = 1}, rc::kInvalidArguments},
        {"key type 2", {.key_type = 2}, rc::kInvalidArguments},
        {"class and type disagree", {.object_class = 4, .key_type = 3}, kSearchTemplateRefused},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        AssembledRequest out;
        EXPECT_EQ(return_code(build_find_objects_by_handle_request(
                      {.session_handle = 1, .node_value = 0, .handle = 1, .criteria = r.c}, out)),
                  r.code);
    }
}

TEST(FindAllKeysRequest, RecordAndOutputs) {
    struct Row {
        std::uint32_t count;
        std::uint32_t count_after;
        std::vector<std::uint16_t> outs;
    } rows[] = {
        {980, 980, {24, 8820}},
        {1000, 980, {24, 8820}},
        {0, 0, {24}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.count);
        std::uint32_t count = r.count;
        AssembledRequest out;
        ASSERT_EQ(return_code(build_find_all_keys_request({.session_handle = 0x80000009,
                                                           .opcode = kOpFindAllKeys,
                                                           .start_value = 102399,
                                                           .second_value = 7,
                                                           .count = &count},
                                                          out)),
                  0u);
        EXPECT_EQ(count, r.count_after);
        const auto v = view(out);
        EXPECT_EQ(out.header.opcode, 0xCE);
        ASSERT_EQ(v.input_lens(), (std::vector<std::size_t>{20}));
        EXPECT_EQ(be(v.inputs[0], 0, 4), 102399u);
        EXPECT_EQ(be(v.inputs[0], 12, 4), 9u);
        EXPECT_EQ(be(v.inputs[0], 16, 4), 7u);
        EXPECT_EQ(v.out_lens, r.outs);
    }
}

TEST(FindAllKeysRequest, RefusedArguments) {
    std::uint32_t count = 980;
    AssembledRequest out;
    EXPECT_EQ(
        return_code(build_find_all_keys_request(
            {.session_handle = 1, .opcode = kOpFindAllKeys, .start_value = 102400, .second_value = 0, .count = &count},
            out)),
        rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_find_all_keys_request(
                  {.session_handle = 1, .opcode = kOpFindAllKeys, .start_value = 0, .second_value = 0}, out)),
              rc::kInvalidArguments);
    EXPECT_EQ(return_code(build_find_all_keys_request({.session_handle = 1,
                                                       .opcode = kOpFindAllKeys,
                                                       .start_value = 0,
                                                       .second_value = 0,
                                                       .count = &count,
                                                       .with_reserved_argument = true},
                                                      out)),
              rc::kInvalidInputData);
}

}  // namespace object_search_requests_test
}  // namespace velmora::marshaling
