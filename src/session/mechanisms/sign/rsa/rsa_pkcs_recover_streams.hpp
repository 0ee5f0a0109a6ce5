#pragma once
// The message streams of RSA PKCS#1 v1.5 sign-recover and verify-recover: the caller sends
// its bytes in pieces and reads one result for every piece (empty on success) and then one
// for the end, the signature or the recovered data.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_recover_conversions.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

using RsaPkcsRecoverResult = std::expected<std::optional<StreamBytes>, session::RsaPkcsRecoverError>;

struct RsaPkcsRecoverStreams {
    async::Sender<StreamBytes> data_sender;
    async::Receiver<RsaPkcsRecoverResult> result_receiver;
    std::unique_ptr<ExpectedLengthCalculator<session::RsaPkcsRecoverError>> expected_length_calculator;

    boost::asio::awaitable<std::expected<std::size_t, session::RsaPkcsRecoverError>> request_expected_length(
        std::size_t n, bool is_final) {
        co_return co_await expected_length_calculator->expected_output_length(n, is_final);
    }
};

}  // namespace velmora::session
