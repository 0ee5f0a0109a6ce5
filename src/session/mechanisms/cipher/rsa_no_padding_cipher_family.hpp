#pragma once
// The raw RSA operations (encryption and decryption with either key of the pair, so the raw
// signature and verification too) as families of the cipher flow: the member record of the
// raw RSA frame names the key check, the command, how its answer is read and what a piece
// carries; the flow reads the cluster's switches and runs the check at set-up when they ask
// for it, else the final step runs it before the data is sent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "session/mechanisms/cipher/cipher_flow.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_driver.hpp"

namespace velmora::session {

template <RawRsaMember Member>
struct RawRsaCipherFamily
    : CipherFamilyDefaults<RawRsaSetupError, typename Member::Err, typename Member::Out, std::uint16_t> {
    using SetupError = RawRsaSetupError;
    using Checked = std::uint16_t;
    using In = typename Member::In;
    using Streams = typename Member::Streams;
    using Result = Streams;
    static constexpr CipherSetupSteps kSetup{.target = Member::kTarget};

    // A modulus the caller gives, compared with the key's before the data is sent.
    std::optional<StreamBytes> caller_modulus;

    static auto check(const BreltonSessionInternal& session, const HsmKey& key, const CipherSetupFacts<Checked>&,
                      const DriverIo& io) {
        return Member::check(session, key, io);
    }
    static std::expected<Checked, SetupError> check_answer(std::expected<std::uint16_t, typename Member::CheckError> answer) {
        if (!answer) return std::unexpected(Member::template check_error<SetupError>(std::move(answer.error())));
        return *answer;
    }

    std::expected<CipherOpening<RawRsaCipherFamily>, SetupError> open(std::shared_ptr<SessionState> session, HsmKey key,
                                                                      CipherSetupFacts<Checked> facts,
                                                                      const DriverIo& io) && {
        std::optional<std::size_t> modulus;
        if (facts.checked) modulus = *facts.checked;
        const std::size_t maximum = modulus.value_or(kRawRsaUncheckedMaximumLength);
        auto pending = Member::make_pending();
        CipherOpening<RawRsaCipherFamily> opened;
        opened.calculator = std::make_unique<typename Member::Calculator>(Member::calculated(pending), maximum, maximum);
        opened.update = [pending, maximum](In piece) { return Member::update(pending, std::move(piece), maximum); };
        // A copy: the caller's sends may be gone when the data ends.
        opened.final_step = [session, key, pending, modulus, caller_modulus = std::move(caller_modulus), io] {
            return raw_rsa_final<Member>(session, key, pending, modulus, caller_modulus, io);
        };
        return opened;
    }
};

}  // namespace velmora::session
