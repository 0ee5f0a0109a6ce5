#pragma once
// The simulated HSM's management commands: connection set-up (server version, server
// information, version report, application initialisation, session authorisation,
// partition and HSM information, cluster information), login and logout, users and
// their masked objects (sealed with AES-256-GCM under the user masking key),
// quorum tokens and values, policies, mTLS trust anchors, random data and the client
// data query of the JSON extension command.
//
// Requests are read from the request layouts (the assembler's fixed part, buffer
// descriptors and big-endian input records, or the inner command of an end-to-end
// record) and answered from the response layouts, from in-memory state. Quorum
// approvals are checked with OpenSSL against the approver's registered public key.
//
// A login's password block is what a client sends: the IV, then AES-256-CBC under the
// password encryption key (bytes 24-55 of the server information handed out) of the
// password, the login's session handle and the application initialisation's flags
// value (both big-endian), and 1 to 16 padding bytes. A block that does not decrypt to
// that form is refused with InvalidInput, a wrong password with LoginFailure.
//
// A user with an MFA public key logs in only with the login's extra 256-byte block
// (login flag 0x40000000), which follows the password block: the RSA PKCS#1 v1.5
// signature with SHA-256 of the 32-byte token SHA-256(password block as received). The
// simulator checks it with EVP_PKEY_verify (signature digest EVP_sha256) over the token;
// a client-side test signer makes it with EVP_PKEY_sign the same way. A missing or bad
// signature is refused with LoginFailure.
//
//   sim::MgmtHandlers mgmt(sim::MgmtConfig{...});
//   mgmt.install(hsm);

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "sim/hsm_simulator.hpp"

struct evp_pkey_st;

namespace velmora::sim {

// The random data command, for tests that put their own handler in its place:
//   hsm.on(sim::kMsgRandom, sim::kOpGenerateRandom, handler);
inline constexpr std::uint8_t kMsgRandom = 0x59;
inline constexpr std::uint16_t kOpGenerateRandom = 0x05;

struct SimClusterNode {
    std::string hostname;
    std::uint16_t zone_id = 0;
    std::uint16_t node_id = 0;
};

// A user added beside the configured officer. `id` absent: the next free user id; an
// explicit id lets nodes number one user differently (nothing checks it for clashes).
// `mfa_public_key_der` (DER SubjectPublicKeyInfo of an RSA key) makes the login need a
// signed token.
struct SimUser {
    std::string name;
    std::uint32_t type = 1;
    Bytes password;
    std::optional<std::uint32_t> id;
    Bytes mfa_public_key_der;
    // The approver's quorum key (RSA modulus and public exponent, big-endian); empty: none.
    Bytes quorum_modulus{};
    Bytes quorum_exponent{};
};

// A user's second-factor key (RSA 2048) on the client's side: its public half for
// SimUser::mfa_public_key_der, and the 256-byte signature a login carries.
class MfaTestKey {
public:
    MfaTestKey();  // a fresh key
    [[nodiscard]] Bytes public_key_der() const;
    // The token of a login: SHA-256 of the password block as sent.
    [[nodiscard]] static std::array<std::uint8_t, 32> token_of(std::span<const std::uint8_t> password_block);
    // EVP_PKEY_sign with PKCS#1 v1.5 padding and signature digest SHA-256, over the token.
    [[nodiscard]] std::array<std::uint8_t, 256> sign(std::span<const std::uint8_t, 32> token) const;

private:
    std::shared_ptr<evp_pkey_st> key_;
};

struct MgmtConfig {
    // The officer that exists from the start, and its password.
    std::string officer_name = "admin";
    Bytes officer_password;
    // 6: the officer of a cluster not yet activated (a pre-officer, which becomes an
    // officer when it changes its own password).
    std::uint32_t officer_type = 2;
    // The key masked user objects are sealed under; empty: one of this instance's own.
    // HSMs of one cluster share it, so a user masked on one inserts on another.
    Bytes user_masking_key;
    // Logins carry the password itself instead of the encrypted block (tests of the
    // command layouts alone, without a session's password encryption).
    bool clear_login_passwords = false;
    std::uint32_t app_handle = 0x0100;
    std::uint32_t app_flags = 2;
    std::uint32_t node_id = 1;
    // Users per list-users page at most (the client asks for 200).
    std::uint32_t users_page_limit = 200;
    std::string serial = "SIM0000001";
    std::string model = "Simulated HSM";
    std::string firmware_text = "3.4";
    std::uint8_t fips_state = 2;
    // The server information (64 bytes); empty: the partition name, `node_id` and zone 0,
    // then random bytes.
    Bytes server_details;
    // The partition information's 64-bit value (bytes 36-43), in two halves.
    std::uint32_t partition_value_high = 0;
    std::uint32_t partition_value_low = 3300;
    std::vector<SimClusterNode> cluster_nodes;
    std::uint32_t approval_timeout = 600;
    // The answer to the client data query (JSON extension command): these feature names,
    // or, when `client_data_status` is not 0, that status alone (7: an HSM that does not
    // know the command).
    std::vector<std::string> allowed_features = {"MtlsConfiguration", "CertificateOperations", "EcdsaVerify"};
    std::uint32_t client_data_status = 0;
};

// The version offer of a server version request.
struct OfferedVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
};

// The exchanges of a connection's set-up.
enum class SetupStep : std::uint8_t { ServerVersion, ServerInfo, CryptoServerInfo, AppInitialize, Authorize, PartitionInfo };

// How one set-up answer goes wrong.
struct SetupFault {
    enum class Kind : std::uint8_t {
        Silent,         // no answer at all
        Status,         // the answer's outer status is `value`
        ResponseCode,   // app initialise, authorise, partition information: the record's own code is `value`
        ShortAnswer,    // server information: 32 bytes instead of 64
        CloseLaterConnections,  // answered normally; connections opened afterwards are reset before their TLS handshake
    };
    Kind kind = Kind::Silent;
    std::uint32_t value = 0;
    // Which request of the step is hit (1: the first); the others are answered normally.
    std::size_t occurrence = 1;
};

// One set-up request as received.
struct SetupCall {
    SetupStep step = SetupStep::ServerVersion;
    std::uint64_t connection = 0;  // the simulator's connection number
    std::uint32_t session = 0;     // the session handle the command names
    std::uint32_t target = 0;      // authorise: the session to authorise
    Bytes payload;                 // server information: the request's payload
};

class MgmtHandlers {
public:
    explicit MgmtHandlers(MgmtConfig config);
    ~MgmtHandlers();
    MgmtHandlers(const MgmtHandlers&) = delete;
    MgmtHandlers& operator=(const MgmtHandlers&) = delete;

    // Registers every management handler on the simulator.
    void install(HsmSimulator& hsm);

    [[nodiscard]] std::vector<OfferedVersion> offered_versions() const;
    // Set-up requests in arrival order.
    [[nodiscard]] std::vector<SetupCall> setup_calls() const;
    // The 64-byte server information every server information request is answered with.
    [[nodiscard]] Bytes server_details() const;
    // Makes one request of `step` go wrong (replaces an earlier fault of that step).
    void fail_setup_step(SetupStep step, SetupFault fault);
    // Payloads of the version reports received.
    [[nodiscard]] std::vector<Bytes> version_reports() const;
    // The user logged in on a session, if any.
    [[nodiscard]] std::optional<std::string> logged_in_user(std::uint32_t session) const;
    // The id of that user, as the key commands record owners and share lists.
    [[nodiscard]] std::optional<std::uint16_t> logged_in_user_id(std::uint32_t session) const;
    // The next logins are answered with these (failure) statuses, one each, unchecked.
    void answer_next_logins(std::vector<std::uint32_t> statuses);
    // Login commands received, refused ones included.
    [[nodiscard]] std::size_t login_requests() const;
    // Adds (or replaces) a user.
    void add_user(SimUser user);
    // Logout commands received, refused ones included.
    [[nodiscard]] std::size_t logout_requests() const;
    // The next logouts are answered with these (failure) statuses, one each, unchecked.
    void answer_next_logouts(std::vector<std::uint32_t> statuses);
    // Sessions with a user logged in.
    [[nodiscard]] std::size_t logged_in_sessions() const;
    [[nodiscard]] std::size_t user_count() const;
    // Whether the user exists with this type and (decrypted) password.
    [[nodiscard]] bool user_matches(const std::string& name, std::uint32_t type, const Bytes& password) const;
    // Whether the user has a second-factor key, and a registered quorum key.
    [[nodiscard]] bool user_has_mfa(const std::string& name) const;
    [[nodiscard]] bool user_has_quorum_key(const std::string& name) const;
    // Masked user objects extracted and insertions received (refused ones included).
    [[nodiscard]] std::size_t masked_user_extractions() const;
    [[nodiscard]] std::size_t masked_user_insertions() const;
    // The next masked user insertions are answered with these (failure) statuses, one each.
    void answer_next_masked_user_insertions(std::vector<std::uint32_t> statuses);
    // Tokens held (those past their approval time limit are dropped first).
    [[nodiscard]] std::size_t token_count() const;
    // Moves the simulator's token clock on: a token lives for the approval time limit it
    // was issued with (0: for ever), counted on this clock only.
    void advance_clock(std::uint64_t seconds);
    // Requests a handler could not read (malformed layouts).
    [[nodiscard]] std::size_t malformed_requests() const;
    // Changes the client data answer (as MgmtConfig::allowed_features and
    // client_data_status).
    void answer_client_data(std::vector<std::string> allowed_features, std::uint32_t status = 0);
    // Every JSON extension answer carries `request_id` instead of the id sent (none: the
    // id sent, as a sound HSM does).
    void answer_extension_with_request_id(std::optional<std::string> request_id);
    // The random data handler install() registers, for a test handler that answers some
    // requests itself and passes the others on.
    [[nodiscard]] Handler random_handler() const;
    // Client data queries received, and whether each came on the plain path (not inside
    // an end-to-end record).
    [[nodiscard]] std::size_t client_data_requests() const;
    [[nodiscard]] bool client_data_requests_were_plain() const;
    // The value of the policy numbered `number`; set_policy with none removes it.
    [[nodiscard]] std::optional<bool> policy(std::uint32_t number) const;
    void set_policy(std::uint32_t number, std::optional<bool> value);
    // The quorum value (M) of a quorum service.
    void set_quorum_value(std::uint32_t service, std::uint32_t m);
    // Puts an mTLS trust anchor in `slot` without a command; the anchors held.
    void install_trust_anchor(std::uint32_t slot, const std::string& pem, std::uint32_t version);
    [[nodiscard]] std::size_t trust_anchor_count() const;
    // Whether a client presenting the PEM certificate may connect: always while mTLS is
    // not enforced; otherwise only when OpenSSL verifies it against a registered anchor.
    [[nodiscard]] bool admits_client_certificate(const std::string& pem) const;
    // Objects in the certificate store (two per search page), and the searches received.
    [[nodiscard]] std::size_t stored_certificates() const;
    [[nodiscard]] std::size_t certificate_searches() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::sim
