#include "marshaling/binding_records.hpp"

#include <limits>

#include <fmt/format.h>

#include "marshaling/byte_order.hpp"
#include "marshaling/log_targets.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::marshaling {

using K = MarshalingErrorKind;

namespace {
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

void log_length_error(std::size_t len) {
    platform::log(platform::LogLevel::err, kLogBinding, "Failed to convert data length {} into U32. Error: {}", len,
                  "TryFromIntError(())");
}
}  // namespace

std::optional<SubTemplate> new_sub_template_header(std::uint32_t count, Bytes list) {
    if (list.size() > kU32Max - kSubTemplateHeaderSize) {
        log_length_error(list.size());
        return std::nullopt;
    }
    SubTemplate t;
    put_be<std::uint32_t>(t.header, 0, 0);
    put_be<std::uint32_t>(t.header, 4, count);
    put_be<std::uint32_t>(t.header, 8, static_cast<std::uint32_t>(list.size() + kSubTemplateHeaderSize));
    t.list = std::move(list);
    return t;
}

std::optional<E2eFragmentDescriptor> new_e2e_fragment_descriptor(std::uint64_t sequence_number, std::uint32_t frag0_len,
                                                                 std::uint32_t frag1_len, Bytes data) {
    if (data.size() > kU32Max) {
        log_length_error(data.size());
        return std::nullopt;
    }
    E2eFragmentDescriptor d;
    put_be<std::uint64_t>(d.header, 0, sequence_number);
    put_le<std::uint32_t>(d.header, 16, static_cast<std::uint32_t>(data.size()));
    put_le<std::uint32_t>(d.header, 20, frag0_len);
    put_le<std::uint32_t>(d.header, 24, frag1_len);
    d.data = std::move(data);
    return d;
}

std::array<std::uint8_t, kKeySyncRecordSize> KeySyncRecord::to_bytes() const noexcept {
    std::array<std::uint8_t, kKeySyncRecordSize> out{};
    put_le<std::uint64_t>(out, 0, key_handle);
    for (std::size_t i = 0; i < kKeySyncSlots; ++i)
        put_le<std::uint32_t>(out, 16 + 4 * i, static_cast<std::uint32_t>(node_slots[i]));
    out[144] = op;
    return out;
}

KeySyncRecord new_key_sync_record(std::uint8_t op, std::uint64_t key_handle, std::span<const std::uint32_t> node_ids) {
    KeySyncRecord r;
    r.key_handle = key_handle;
    r.op = op;
    r.node_slots.fill(-1);
    for (std::uint32_t n : node_ids) {
        if (n < kKeySyncSlots) {
            r.node_slots[n] = static_cast<std::int32_t>(n);
        } else {
            platform::log(platform::LogLevel::warn, kLogBinding,
                          "KS001 Unrecognized node ID: {}. Skipping key sync for this node.", n);
        }
    }
    platform::log(platform::LogLevel::trace, kLogBinding, "Key handle: {}, Sync info: {}", key_handle,
                  utils::debug_list(r.node_slots));
    return r;
}

namespace {
const char* digest_name(core::DigestMechanism d) {
    switch (d) {
        case core::DigestMechanism::DigestSha1: return "DigestSha1";
        case core::DigestMechanism::DigestSha224: return "DigestSha224";
        case core::DigestMechanism::DigestSha256: return "DigestSha256";
        case core::DigestMechanism::DigestSha384: return "DigestSha384";
        case core::DigestMechanism::DigestSha512: return "DigestSha512";
    }
    return "Unknown";
}

// One table for the three kinds of number: ECDH KDFs, HMAC mechanisms, AES-CMAC.
constexpr std::array<std::uint32_t, 11> kKdfNumbers = {
    0xE0000002, 0xE0000005, 0xE0000006, 0xE0000007, 0xE0000008, 0x221, 0x256, 0x251, 0x261, 0x271, 0x90000000};

bool counter_width_ok(std::uint64_t w) { return w == 8 || w == 16 || w == 24 || w == 32; }
}  // namespace

std::string KdfType::debug() const {
    return kind == Kind::AesCmac ? std::string("AesCmac") : fmt::format("Hmac({})", digest_name(digest));
}

std::uint32_t ecdh_kdf_number(core::DigestMechanism d) noexcept { return kKdfNumbers[static_cast<std::size_t>(d)]; }

std::uint32_t prf_mechanism_number(const KdfType& k) noexcept {
    if (k.kind == KdfType::Kind::AesCmac) return kKdfNumbers[10];
    return kKdfNumbers[5 + static_cast<std::size_t>(k.digest)];
}

std::expected<EcdhKdfParams, EcdhKdfParamError> new_ecdh_kdf_params(std::uint32_t session_handle,
                                                                    std::uint64_t base_key_handle,
                                                                    core::DigestMechanism kdf_digest,
                                                                    Bytes peer_public_key,
                                                                    std::optional<Bytes> shared_data) {
    if (peer_public_key.empty()) return std::unexpected(MarshalingError(K::EmptyPublicKey));
    if (peer_public_key.size() > kU32Max)
        return std::unexpected(MarshalingError::with_values(K::TypeConversionToU32, peer_public_key.size()));
    if (shared_data && shared_data->size() > kU32Max)
        return std::unexpected(MarshalingError::with_values(K::TypeConversionToU32, shared_data->size()));
    return EcdhKdfParams{session_handle, base_key_handle, ecdh_kdf_number(kdf_digest),
                         shared_data ? std::move(*shared_data) : Bytes{}, std::move(peer_public_key)};
}

std::expected<Sp800108Params, KdfParamError> new_sp800_108_params(std::uint32_t session_handle,
                                                                  std::uint64_t base_key_handle, const KdfType& prf,
                                                                  Bytes label, Bytes context,
                                                                  std::uint64_t counter_width, std::uint64_t dkm_width,
                                                                  std::uint8_t option) {
    if (prf.kind == KdfType::Kind::AesCmac)
        return std::unexpected(MarshalingError::with_text(K::UnsupportedKdfType, prf.debug()));
    if (!counter_width_ok(counter_width))
        return std::unexpected(MarshalingError::with_values(K::CounterWidthError, counter_width));
    if (dkm_width != 16 && dkm_width != 32 && dkm_width != 64)
        return std::unexpected(MarshalingError::with_values(K::DKMWidthError, dkm_width));
    if (context.size() > kU32Max)
        return std::unexpected(MarshalingError::with_values(K::ContextLengthToU32, context.size()));
    if (label.size() > kU32Max) return std::unexpected(MarshalingError::with_values(K::LabelLengthToU32, label.size()));
    return Sp800108Params{
        session_handle, base_key_handle,           counter_width,    static_cast<std::uint32_t>(option) + 1,
        dkm_width,      prf_mechanism_number(prf), std::move(label), std::move(context)};
}

std::expected<Sp800108FixedInputParams, KdfParamError> new_sp800_108_fixed_input_params(
    std::uint32_t session_handle, std::uint64_t base_key_handle, const KdfType& prf, Bytes fixed_input,
    std::uint64_t counter_width, std::uint32_t further_value) {
    if (!counter_width_ok(counter_width))
        return std::unexpected(MarshalingError::with_values(K::CounterWidthError, counter_width));
    if (fixed_input.size() > kU32Max)
        return std::unexpected(MarshalingError::with_values(K::EncInfoLengthToU32, fixed_input.size()));
    return Sp800108FixedInputParams{session_handle,         base_key_handle, counter_width, prf_mechanism_number(prf),
                                    std::move(fixed_input), further_value};
}

std::string ResponseHeader::debug() const {
    return utils::DebugStruct("ResponseHeader")
        .field("ulResponseCode", ulResponseCode)
        .field("ulFlags", ulFlags)
        .field("ulTotalSize", ulTotalSize)
        .field("ulBufferSize", ulBufferSize)
        .finish();
}

std::expected<ResponseHeader, utils::ConversionError> read_response_header(utils::ByteCursor& cursor) {
    auto b = cursor.read_bytes(kResponseHeaderSize);
    if (!b) return std::unexpected(std::move(b.error()));
    return ResponseHeader{get_be<std::uint32_t>(*b, 0), get_be<std::uint32_t>(*b, 4), get_be<std::uint32_t>(*b, 8),
                          get_be<std::uint32_t>(*b, 12)};
}

std::expected<ClusterNodeEntry, utils::ConversionError> read_cluster_node_entry(utils::ByteCursor& cursor) {
    auto b = cursor.read_bytes(kClusterNodeEntrySize);
    if (!b) return std::unexpected(std::move(b.error()));
    ClusterNodeEntry e;
    std::copy_n(b->begin(), e.host_name.size(), e.host_name.begin());
    e.value_a = get_le<std::uint16_t>(*b, 128);
    e.zone_id = static_cast<std::int32_t>(get_le<std::uint32_t>(*b, 132));
    e.node_id = static_cast<std::int32_t>(get_le<std::uint32_t>(*b, 136));
    const std::uint8_t flag = (*b)[140];
    if (flag > 1) return std::unexpected(utils::ConversionError::invalid_bool(flag));
    e.flag = flag == 1;
    e.value_b = get_le<std::uint32_t>(*b, 144);
    return e;
}

}  // namespace velmora::marshaling
