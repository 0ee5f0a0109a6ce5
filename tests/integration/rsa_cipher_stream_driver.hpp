#pragma once
// How the RSA encryption and decryption session tests (PKCS#1 v1.5, OAEP, raw) drive a
// stream: every piece sent, the input ended, then each answer read as a short text and the
// output kept.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/operation_error_blocks.hpp"
#include "ecdsa_keys.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "support/error_shape.hpp"

namespace velmora::integration::rsa_cipher_stream_driver {

using ecdsa_keys::Bytes;

template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError>(e);
}

// What a stream came to: its set-up, an answer per piece and the final one ("ok", "ok:out"
// for an answer with output, or the error's shape), and the output.
struct Outcome {
    std::string setup = "ok";
    std::vector<std::string> answers;
    std::optional<Bytes> output;
};

template <class Streams, class SetupError>
boost::asio::awaitable<Outcome> drive(std::expected<Streams, SetupError> streams, std::vector<Bytes> pieces) {
    Outcome run;
    if (!streams) {
        run.setup = shape_of(streams.error());
        co_return run;
    }
    for (auto& piece : pieces) (void)streams->data_sender.send(std::move(piece));
    { auto ended = std::move(streams->data_sender); }
    while (auto item = co_await streams->result_receiver.recv()) {
        if (!*item) {
            run.answers.push_back(shape_of(item->error()));
        } else if (!(**item).has_value()) {
            run.answers.push_back("ok");
        } else {
            run.answers.push_back("ok:out");
            using Out = std::remove_cvref_t<decltype(***item)>;
            if constexpr (std::is_same_v<Out, secret_alloc::SecretVec>) {
                const auto plain = (***item).as_slice();
                run.output = Bytes(plain.begin(), plain.end());
            } else {
                run.output = ***item;
            }
        }
    }
    co_return run;
}

}  // namespace velmora::integration::rsa_cipher_stream_driver
