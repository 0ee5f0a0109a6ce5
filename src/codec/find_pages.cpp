/*
 * Pairs the handles of a key search answer with the count the answer itself reports. Both page
 * functions wrap their parser in a lambda and go through one template, which reads the count, runs
 * the parser and joins the results.
 */
#include "codec/find_pages.hpp"

#include <utility>

#include "codec/object_commands.hpp"

namespace velmora::codec {

namespace {
constexpr std::size_t kPagesCountOffset = 16;

template <class Parse>
std::expected<FoundPage, core::FirmwareError> page_of(marshaling::HsmResponse response, Parse parse) {
    // Read before the parse, which takes the response over by move.
    const auto reported = find_answer_reported_count(response);
    auto handles = parse(std::move(response));
    if (!handles) return std::unexpected(std::move(handles.error()));
    return FoundPage{reported, std::move(*handles)};
}
}  // namespace

std::optional<std::uint32_t> find_answer_reported_count(const marshaling::HsmResponse& response) noexcept {
    const auto& p = response.payload;
    // The count is bytes 16 to 19, so 20 bytes are the least that hold it.
    if (p.size() < kPagesCountOffset + 4) return std::nullopt;
    std::uint32_t count = 0;
    // Big-endian: bytes 00 00 01 02 give 258.
    for (std::size_t i = 0; i < 4; ++i) count = (count << 8) | p[kPagesCountOffset + i];
    return count;
}

std::expected<FoundPage, core::FirmwareError> process_find_all_keys_page(marshaling::HsmResponse response) {
    return page_of(std::move(response),
                   [](marshaling::HsmResponse r) { return process_find_all_keys_response(std::move(r)); });
}

std::expected<FoundPage, core::FirmwareError> process_find_objects_page(marshaling::HsmResponse response,
                                                                       std::uint64_t max_handles) {
    return page_of(std::move(response), [max_handles](marshaling::HsmResponse r) {
        return process_find_objects_response(std::move(r), max_handles);
    });
}

}  // namespace velmora::codec
