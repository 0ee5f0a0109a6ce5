// The checks CreatePersistedKey makes before it asks anything of the provider, the two
// templates of a new key pair, and the finalisation and deletion decisions.

#include "ksp/key_creation_checks.hpp"
#include "ksp/key_lifecycle_rules.hpp"

#include <gtest/gtest.h>

namespace velmora::ksp {
namespace key_creation_checks_test {

using core::Attribute;
using T = core::AttributeTag;
using Bytes = std::vector<std::uint8_t>;

// The accepted words are built from 0x20, 0x40 and 0x80, alone or together (0xE0 is all three).
// One bit outside that set spoils the whole word: 0x1E0 is 0xE0 plus the refused 0x100.
TEST(CreateArguments, FlagWords) {
    const struct {
        platform::DWORD flags;
        bool valid;
    } rows[] = {
        {0, true},       {0x20, true},  {0x40, true},  {0x80, true},   {0xE0, true},
        {0x100, false},  {0x1, false},  {0x10, false}, {0x1E0, false}, {0x80000000, false},
    };
    for (const auto& r : rows) EXPECT_EQ(create_flags_valid(r.flags), r.valid) << std::hex << r.flags;
}

// Matching takes no account of near misses: a different case, a trailing space, a bare prefix,
// another algorithm family and the empty string each give an empty result rather than a default
// algorithm.
TEST(CreateArguments, AlgorithmNamesMatchExactly) {
    EXPECT_EQ(parse_create_algorithm("RSA"), CreateAlgorithm::Rsa);
    EXPECT_EQ(parse_create_algorithm("ECDSA_P256"), CreateAlgorithm::EcdsaP256);
    EXPECT_EQ(parse_create_algorithm("ECDSA_P384"), CreateAlgorithm::EcdsaP384);
    EXPECT_EQ(parse_create_algorithm("ECDSA_P521"), CreateAlgorithm::EcdsaP521);
    for (std::string_view bad : {"rsa", "ECDSA_P256 ", "ECDSA", "ECDH_P256", ""}) {
        EXPECT_FALSE(parse_create_algorithm(bad).has_value()) << bad;
    }
    // The explicit length of 4 keeps the embedded NUL inside the view. A comparison that stopped
    // at the NUL, as C string functions do, would take this name for "RSA".
    EXPECT_FALSE(parse_create_algorithm(std::string_view("RSA\0", 4)).has_value());
}

// key_id_refusal returns the text of the refusal, or nullopt when the name is acceptable. The
// reserved-word rows show that case is ignored and that the part before the first dot is what
// counts: "aux.tar.gz" is refused as AUX, and the message gives the word in capitals with a space
// after it. "NUL." breaks two rules and is reported as reserved, so that check has to come before
// the one for a trailing dot.
TEST(CreateArguments, KeyNames) {
    const std::string bad_chars = "key id value contains invalid character/s < > : \" / \\ | ? *";
    const struct {
        std::string name;
        std::optional<std::string> refusal;
    } rows[] = {
        {"", "key id value is empty"},
        {"a|b", bad_chars},
        {"a<b", bad_chars},
        {"x\"y", bad_chars},
        {"dir/key", bad_chars},
        {"dir\\key", bad_chars},
        {"c:", bad_chars},
        {"what?", bad_chars},
        {"star*", bad_chars},
        {"con", "key id value contains windows reserved name CON "},
        {"Lpt9.txt", "key id value contains windows reserved name LPT9 "},
        {"NUL.", "key id value contains windows reserved name NUL "},
        {"aux.tar.gz", "key id value contains windows reserved name AUX "},
        {"key ", "key id value ends with space"},
        {"key.", "key id value ends with a dot"},
        // Two copies of the name (Id and Label) must fit into one masked object insertion.
        {std::string(4079, 'k'), "key id value is 4079 bytes long, more than the 4078 bytes a key name may have"},
        {std::string(4078, 'k'), std::nullopt},
        // Accepted: reserved words only as a whole or before a dot, control characters.
        {"CONSOLE", std::nullopt},
        {"COM10", std::nullopt},
        {"my.key", std::nullopt},
        {"tab\tkey", std::nullopt},
        {" leading", std::nullopt},
        {"\xC3\xA9t\xC3\xA9", std::nullopt},
    };
    // The name is cut to 40 characters in the failure message, so that the rows of more than 4000
    // bytes do not flood the output.
    for (const auto& r : rows) EXPECT_EQ(key_id_refusal(r.name), r.refusal) << "name: " << r.name.substr(0, 40);
}

// The templates are compared as whole vectors, so the order of the attributes is part of what is
// fixed here, not just their presence. Moving an attribute in build_key_templates fails this test
// even if the resulting key would be the same, and the next test reads attributes by position and
// relies on that order too.
TEST(NewKeyTemplates, NamedKeysOfEveryAlgorithm) {
    const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // The parameters for P-384 and P-521 differ in their last byte alone, so an exchange of the
    // two curves would show nowhere else in the templates.
    const Bytes p384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    const Bytes p521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
    // The Id attribute holds the bytes of the name, while Label holds the same name as a string;
    // both come from the single name argument.
    const Bytes id = {'k', '1'};
    const struct {
        CreateAlgorithm algorithm;
        core::KeyType key_type;
        std::vector<Attribute> tail;  // what follows Encrypt in the public template
    } rows[] = {
        {CreateAlgorithm::Rsa,
         core::KeyType::Rsa,
         {Attribute::of<T::ModulusBits>(2048),
          Attribute::of<T::PublicExponent>(core::BigEndianUnsignedBigInteger::from_vec({1, 0, 1}))}},
        {CreateAlgorithm::EcdsaP256, core::KeyType::Ec, {Attribute::of<T::EcParams>(p256)}},
        {CreateAlgorithm::EcdsaP384, core::KeyType::Ec, {Attribute::of<T::EcParams>(p384)}},
        {CreateAlgorithm::EcdsaP521, core::KeyType::Ec, {Attribute::of<T::EcParams>(p521)}},
    };
    for (const auto& r : rows) {
        const auto t = build_key_templates(r.algorithm, std::string("k1"));
        // The private template has the same shape for each algorithm in the table; of its values,
        // just the key type changes with the row.
        const std::vector<Attribute> priv = {
            Attribute::of<T::KeyType>(r.key_type),   Attribute::of<T::ObjectClass>(core::ObjectClass::PrivateKey),
            Attribute::of<T::Id>(id),                Attribute::of<T::Label>("k1"),
            Attribute::of<T::Token>(true),           Attribute::of<T::Sign>(true),
            Attribute::of<T::Decrypt>(true),         Attribute::of<T::Extractable>(true),
        };
        std::vector<Attribute> pub = {
            Attribute::of<T::KeyType>(r.key_type), Attribute::of<T::ObjectClass>(core::ObjectClass::PublicKey),
            Attribute::of<T::Id>(id),              Attribute::of<T::Label>("k1"),
            Attribute::of<T::Token>(true),         Attribute::of<T::Verify>(true),
            Attribute::of<T::Encrypt>(true),
        };
        // The algorithm's own attributes go between Encrypt and Extractable. For RSA these are the
        // modulus size and the public exponent 1, 0, 1 (65537); for the curves it is the one
        // EcParams value.
        pub.insert(pub.end(), r.tail.begin(), r.tail.end());
        pub.push_back(Attribute::of<T::Extractable>(true));
        EXPECT_EQ(t.private_template, priv);
        EXPECT_EQ(t.public_template, pub);
        EXPECT_EQ(key_type_of(r.algorithm), r.key_type);
    }
}

// A missing name does not shorten the templates. Id and Label stay in place with empty values and
// Token turns false, so the key is not stored as a permanent token object.
TEST(NewKeyTemplates, WithoutANameTheKeyIsASessionKeyWithEmptyIdAndLabel) {
    const auto t = build_key_templates(CreateAlgorithm::EcdsaP256, std::nullopt);
    for (const auto* tmpl : {&t.private_template, &t.public_template}) {
        // Positions 2, 3 and 4 are Id, Label and Token in both templates, which is why one loop
        // can check the two of them.
        EXPECT_EQ((*tmpl)[2], Attribute::of<T::Id>(Bytes{}));
        EXPECT_EQ((*tmpl)[3], Attribute::of<T::Label>(""));
        EXPECT_EQ((*tmpl)[4], Attribute::of<T::Token>(false));
    }
}

// Finalisation has three outcomes. 0x200 is recognised but unsupported, even when joined with
// accepted bits as in 0x248. An unknown bit outweighs it: 0x201 is Invalid, not Unsupported. The
// set differs from that of creation, where 0x80 is accepted; here it is Invalid.
TEST(FinalizeRules, FlagWords) {
    const struct {
        platform::DWORD flags;
        FinalizeFlags outcome;
    } rows[] = {
        {0, FinalizeFlags::Accepted},     {0x8, FinalizeFlags::Accepted},    {0x48, FinalizeFlags::Accepted},
        {0x200, FinalizeFlags::Unsupported}, {0x248, FinalizeFlags::Unsupported}, {0x201, FinalizeFlags::Invalid},
        {0x80, FinalizeFlags::Invalid},   {0x1, FinalizeFlags::Invalid},
    };
    for (const auto& r : rows) EXPECT_EQ(check_finalize_flags(r.flags), r.outcome) << std::hex << r.flags;
}

// The two functions are checked on the same inputs because their answers must agree: a write mode
// exists exactly in the rows whose guard is FileMustBeAbsent or ReplaceFile. In compatibility mode
// with a name, an Unchecked overwrite mode is reported first, with or without a path, and a
// missing path comes after it.
TEST(FinalizeRules, GuardAndKeyFileWriteByModeAndState) {
    using M = OverwriteMode;
    using G = FinalizeGuard;
    using W = common::WriteMode;
    const struct {
        bool compat, named, path;
        M mode;
        bool found;  // a key file existed at creation
        G guard;
        // Empty when finalisation is to write no key file, either because none is involved or
        // because the guard refuses.
        std::optional<W> write;
    } rows[] = {
        // Outside compatibility mode, and without a name, no key file is involved.
        {false, true, false, M::Checked, false, G::None, std::nullopt},
        {false, true, false, M::Unchecked, false, G::None, std::nullopt},
        {true, false, false, M::Unchecked, false, G::None, std::nullopt},
        // Compatibility mode with a name.
        {true, true, true, M::Checked, false, G::FileMustBeAbsent, W::CreateNew},
        {true, true, true, M::Overwrite, true, G::ReplaceFile, W::Replace},
        // Overwriting where no file was found replaces nothing another caller wrote since.
        {true, true, true, M::Overwrite, false, G::ReplaceFile, W::CreateNew},
        {true, true, true, M::Unchecked, false, G::MissingOverwriteFlag, std::nullopt},
        {true, true, false, M::Unchecked, false, G::MissingOverwriteFlag, std::nullopt},
        {true, true, false, M::Checked, false, G::MissingKeyPath, std::nullopt},
        {true, true, false, M::Overwrite, true, G::MissingKeyPath, std::nullopt},
    };
    for (const auto& r : rows) {
        // The rows have no names, so the trace of the inputs is what tells which one failed.
        SCOPED_TRACE(::testing::Message() << r.compat << r.named << r.path << static_cast<int>(r.mode) << r.found);
        // The guard does not take the found flag. Whether a file existed at creation matters for
        // the write mode alone, where it decides between Replace and CreateNew for an overwriting
        // caller.
        EXPECT_EQ(finalize_guard(r.compat, r.named, r.path, r.mode), r.guard);
        EXPECT_EQ(key_file_write_mode(r.compat, r.named, r.path, r.mode, r.found), r.write);
    }
}

// Deletion accepts no flag other than 0x40 among those tried, and 0x41 shows that an accepted bit
// does not excuse an unknown one. The table then covers all nine pairs of outcomes for the private
// and public halves.
TEST(DeleteRules, FlagsAndTheVerdictOnTwoHalves) {
    EXPECT_TRUE(delete_flags_valid(0));
    EXPECT_TRUE(delete_flags_valid(0x40));
    EXPECT_FALSE(delete_flags_valid(0x1));
    EXPECT_FALSE(delete_flags_valid(0x41));

    using H = HalfDeletion;
    using V = DeletionVerdict;
    // A failed private half decides the verdict whatever happened to the public one. PublicFailed
    // is given when the private half was deleted and the public one failed; with the private half
    // not found, a public failure is reported as PrivateFailed.
    const struct {
        H priv, pub;
        V verdict;
    } rows[] = {
        {H::Deleted, H::Deleted, V::Deleted},          {H::Deleted, H::NotFound, V::PublicMissing},
        {H::NotFound, H::Deleted, V::PrivateMissing},  {H::NotFound, H::NotFound, V::BothMissing},
        {H::Deleted, H::Failed, V::PublicFailed},      {H::Failed, H::Deleted, V::PrivateFailed},
        {H::Failed, H::NotFound, V::PrivateFailed},    {H::NotFound, H::Failed, V::PrivateFailed},
        {H::Failed, H::Failed, V::PrivateFailed},
    };
    for (const auto& r : rows) {
        const auto v = judge_deletion(r.priv, r.pub);
        EXPECT_EQ(v, r.verdict) << static_cast<int>(r.priv) << "/" << static_cast<int>(r.pub);
        // Finding one half already gone still counts as success, since the other half was deleted.
        // With both missing nothing was deleted, so BothMissing is not a success.
        EXPECT_EQ(is_success(v), r.verdict == V::Deleted || r.verdict == V::PublicMissing ||
                                     r.verdict == V::PrivateMissing);
    }
}

}  // namespace key_creation_checks_test
}  // namespace velmora::ksp
