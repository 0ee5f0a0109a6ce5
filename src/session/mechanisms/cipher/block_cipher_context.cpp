/*
 * Each function writes one fixed ERROR line under the target it is given; building the returned
 * error stays with the caller.
 */
#include "session/mechanisms/cipher/block_cipher_context.hpp"

namespace velmora::session::block_cipher_detail {

using platform::LogLevel;

void log_refused_reuse(std::string_view target) {
    platform::log(LogLevel::err, target, "The cipher operation has ended or failed earlier and takes no further calls");
}

void log_bad_padding(std::string_view target) {
    platform::log(LogLevel::err, target, "Decrypted data does not end in valid padding");
}

// Covers an answer that is too long as well, because the caller tests for any difference.
void log_short_answer(std::string_view target, std::size_t answer, std::size_t sent) {
    platform::log(LogLevel::err, target, "The HSM answered {} bytes for {} bytes of data; the next IV is unknown", answer,
                  sent);
}

}  // namespace velmora::session::block_cipher_detail
