#pragma once
// Request builders that bring key material into an HSM or take it out in protected form:
// import public key, import encrypted key (an unwrap under a key the HSM holds), the AES
// key wrap that key data encryption and private key export use, and the insertion and
// extraction of masked objects. Each takes its command's argument record and returns its
// BuildResult.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "marshaling/request_descriptor.hpp"
#include "marshaling/return_codes.hpp"

namespace velmora::marshaling {

inline constexpr std::uint16_t kOpImportPublicKey = 0x0F;
inline constexpr std::uint16_t kOpAesKeyWrap = 0xE3;
inline constexpr std::uint16_t kOpUnwrapKey = 0xE2;
inline constexpr std::uint16_t kOpInsertMaskedObject = 0xF1;
inline constexpr std::uint16_t kOpInsertMaskedUser = 0x82;
inline constexpr std::uint16_t kOpExtractMaskedObject = 0xF0;
inline constexpr std::uint16_t kOpExtractMaskedUser = 0x81;

inline constexpr std::size_t kImportPublicKeyRecordSize = 20;
inline constexpr std::size_t kAesKeyWrapRecordSize = 48;
inline constexpr std::size_t kUnwrapParameterRecordSize = 40;
inline constexpr std::size_t kMaskedObjectRecordSize = 32;
inline constexpr std::size_t kExtractRecordSize = 40;
inline constexpr std::size_t kExtractResponseRecordSize = 20;
inline constexpr std::uint32_t kMaxKeyData = 8192;
// The largest masked object an insertion carries: the request's inputs (record, length
// word, object) stay within kMaxKeyData. A larger one cannot be copied to another HSM.
inline constexpr std::size_t kMaxInsertableMaskedObject = kMaxKeyData - kMaskedObjectRecordSize - 4;
// A non-zero object id must keep its low 17 bits below this (users excepted).
inline constexpr std::uint32_t kMaskedObjectIdLimit = 0x19000;

// Key data transforms under the HSM's internal wrapping key.
inline constexpr std::uint64_t kInternalWrappingKey = 4;
inline constexpr std::uint32_t kAesKeyWrapPadMechanism = 0x1092;
inline constexpr std::uint64_t kDefaultKeyWrapIv = 0xA6A6A6A6A6A6A6A6ULL;

// Import public key (0x0F): the template is checked for import; `optional_output`, when
// given, is an extra answer area of that many bytes.
struct ImportPublicKeyArgs {
    std::uint32_t session_handle = 0;
    std::span<const std::uint8_t> key_data{};
    std::span<const std::uint8_t> key_template{};
    std::optional<std::uint32_t> optional_output{};
};
[[nodiscard]] BuildResult build_import_public_key_request(const ImportPublicKeyArgs& args, AssembledRequest& result);

// AES key wrap (0xE3) of `data` under `wrapping_key` in `direction` (1 wrap, 0 unwrap).
// `output_length`, when given, asks for that many answer bytes after the 16-byte header.
struct AesKeyWrapArgs {
    std::uint32_t session_handle = 0;
    std::uint64_t wrapping_key = 0;
    std::optional<std::span<const std::uint8_t>> data{};
    std::uint64_t iv = 0;
    std::optional<std::uint32_t> output_length{};
    std::uint8_t direction = 0;
    std::uint32_t mechanism = 0;
};
[[nodiscard]] BuildResult build_aes_key_wrap_request(const AesKeyWrapArgs& args, AssembledRequest& result);

// Payload size of an AES key wrap request of `data_length` bytes with an output area.
[[nodiscard]] std::size_t aes_key_wrap_payload_size(std::size_t data_length) noexcept;

// The key wrap of key bytes under the internal wrapping key (direction 1). The payload
// carries the key bytes: run it through invoke_secret_request_builder with
// aes_key_wrap_payload_size(data.size()) so it is assembled straight into secret memory.
struct SecretWrapArgs {
    std::uint32_t session_handle = 0;
    std::span<const std::uint8_t> data{};
    std::uint32_t output_length = 0;
};
[[nodiscard]] BuildResult build_secret_wrap_request(const SecretWrapArgs& args, AssembledRequest& result);

// Insert masked object (`opcode` 0xF1) or user (0x82).
struct InsertMaskedObjectArgs {
    std::uint32_t session_handle = 0;
    std::uint16_t opcode = kOpInsertMaskedObject;
    std::uint64_t object_id = 0;
    std::span<const std::uint8_t> masked_data{};
    std::uint32_t user_flag = 0;
};
[[nodiscard]] BuildResult build_insert_masked_object_request(const InsertMaskedObjectArgs& args,
                                                             AssembledRequest& result);

// Extract masked object (`opcode` 0xF0) or user (0x81). Without an output length the
// answer may hold 8172 bytes after its 20-byte record.
struct ExtractMaskedObjectArgs {
    std::uint32_t session_handle = 0;
    std::uint16_t opcode = kOpExtractMaskedObject;
    std::uint64_t object_id = 0;
    std::uint8_t flag_byte = 0;
    std::optional<std::uint32_t> output_length{};
    std::uint32_t selector = 0;  // 2 sets the record's selector word
};
[[nodiscard]] BuildResult build_extract_masked_object_request(const ExtractMaskedObjectArgs& args,
                                                              AssembledRequest& result);

// IV length of a wrap mechanism (8, 4, 16 or 0).
[[nodiscard]] std::size_t wrap_mechanism_iv_length(std::uint32_t mechanism) noexcept;

// The unwrap layout shared by the unwrap requests (0xE2).
struct UnwrapCoreArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t mode_value = 0;  // sent shifted right by one bit
    std::uint32_t mechanism = 0;   // 1 is sent as 9 with flag 0x2000
    std::uint8_t flag_byte = 0;
    std::span<const std::uint8_t> wrapped_key;
    std::span<const std::uint8_t> extra;  // the IV, possibly empty
    std::span<const std::uint8_t> tmpl;
    std::uint32_t attribute_count = 0;
    std::uint64_t unwrapping_key = 0;
    std::optional<std::uint32_t> second_output;
};
[[nodiscard]] BuildResult unwrap_key_core(const UnwrapCoreArgs& args, AssembledRequest& result);

// Import encrypted key: validates the template for unwrapping, then lays the unwrap
// request with flag byte 0xFF and the IV length of the mechanism. The IV must hold at
// least that many bytes.
struct ImportEncryptedKeyArgs {
    std::uint32_t session_handle = 0;
    std::uint32_t mode_value = 0;
    std::span<const std::uint8_t> wrapped_key{};
    std::span<const std::uint8_t> iv{};
    std::uint32_t mechanism = 0;
    std::span<const std::uint8_t> key_template{};
    std::uint64_t unwrapping_key = 0;
    std::optional<std::uint32_t> second_output{};
};
[[nodiscard]] BuildResult build_import_encrypted_key_request(const ImportEncryptedKeyArgs& args,
                                                             AssembledRequest& result);

}  // namespace velmora::marshaling
