/*
 * Supplies the texts and flags behind DigestStreamError, one row per kind, which table() hands out
 * as a span over static storage.
 */
#include "session/mechanisms/sign/sign_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::rows_in_order;

namespace {

namespace digest_stream {
using Kind = DigestStreamErrorKind;
// The Digest row has no words of its own: its text comes entirely from the error it carries.
constexpr Row kRows[] = {
    VELMORA_ROW(InputStreamDrop, "Digest input stream is unexpectedly dropped", Yes, No),
    VELMORA_ROW(OutputStreamDrop, "Digest output stream is unexpectedly dropped", Yes, No),
    VELMORA_ROW(DigestedDataReceivedDuringUpdate, "Did not expect to receive digested data during update operation", Yes, No),
    VELMORA_ROW(DigestedDataRetrievalFailure, "Did not receive digested data during final operation", Yes, No),
    VELMORA_ROW(NotInitialized, "Digest streams are not initialized for use", Yes, No),
    VELMORA_ROW(Digest, "{}", No, No),
};
// Reordering the rows or the kinds alone breaks the build here.
static_assert(rows_in_order(kRows));
}  // namespace digest_stream

}  // namespace

std::span<const Row> DigestStreamError::table() noexcept { return digest_stream::kRows; }

}  // namespace velmora::session
