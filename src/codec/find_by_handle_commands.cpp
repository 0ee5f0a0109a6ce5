/*
 * Builds the packet that looks up one object by its handle and reports builder failures in this
 * command's own error type. The create function runs the request builder and passes the outcome
 * straight to the converting function, which hands a packet through or turns the failure into an
 * error. Since the converter takes a finished outcome, it can be called without building a packet.
 */
#include "codec/find_by_handle_commands.hpp"

#include <utility>

#include "codec/command_support.hpp"
#include "marshaling/request_builder.hpp"
#include "marshaling/requests/object_search_requests.hpp"

namespace velmora::codec {

namespace {
constexpr std::string_view kFindByHandleLogTarget = "velmora_codec::find_by_handle";
}  // namespace

std::expected<marshaling::HsmRequest, CreateFindObjectsRequestError> find_key_by_handle_request_from(
    std::expected<marshaling::HsmRequest, marshaling::FfiApiCallError> built) {
    using K = CreateFindObjectsRequestErrorKind;
    if (built) return std::move(*built);
    // Logging comes first because the next statement moves the error out, after which there is
    // nothing left to log.
    support::log_ffi_error(kFindByHandleLogTarget, built.error());
    return std::unexpected(support::from_wrapper<CreateFindObjectsRequestError>(std::move(built.error()),
                                                                                 K::FfiUnhandledRc, K::InternalError));
}

std::expected<marshaling::HsmRequest, CreateFindObjectsRequestError> create_find_key_by_handle_request(
    std::uint32_t session_handle, std::uint64_t object_handle) {
    return find_key_by_handle_request_from(marshaling::invoke_request_builder([&](marshaling::AssembledRequest& r) {
        // Node 0 and the "any" criteria: the handle alone picks the object.
        return marshaling::build_find_objects_by_handle_request({.session_handle = session_handle,
                                                                 .node_value = 0,
                                                                 .handle = object_handle,
                                                                 .criteria = {},
                                                                 .handle_count = 1},
                                                                r);
    }));
}

}  // namespace velmora::codec
