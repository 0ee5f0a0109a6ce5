#pragma once
// The message streams of RSA-OAEP encryption and decryption: the caller sends the message
// in pieces, gets an answer per piece and, once it has dropped its sender, one more with the
// output. A decrypted message arrives in secret memory.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "provider/provider_operation_errors.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/mechanisms/cipher/cipher_errors.hpp"
#include "session/records/message_streams.hpp"

namespace velmora::session {

// The error of setting a stream up, and of its steps and request.
using RsaOaepSetupError = session::RsaOaepKeyCheckError;
using RsaOaepStreamError = provider::RsaOaepError;

template <class Out>
struct RsaOaepStreams {
    using Answer = std::expected<std::optional<Out>, RsaOaepStreamError>;

    async::Sender<StreamBytes> data_sender;
    async::Receiver<Answer> result_receiver;
    std::unique_ptr<ExpectedLengthCalculator<RsaOaepStreamError>> expected_length_calculator;

    boost::asio::awaitable<std::expected<std::size_t, RsaOaepStreamError>> request_expected_length(std::size_t n,
                                                                                                     bool is_final) {
        co_return co_await expected_length_calculator->expected_output_length(n, is_final);
    }
};

using RsaOaepEncryptStreams = RsaOaepStreams<StreamBytes>;
using RsaOaepDecryptStreams = RsaOaepStreams<secret_alloc::SecretVec>;

}  // namespace velmora::session
