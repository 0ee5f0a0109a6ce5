// Certificates kept in the simulated HSMs' certificate stores: created, found over several
// pages (all asked of the HSM that answered the first), read, changed and destroyed; the
// two gates, the read-only session and the missing login refused before anything is sent.

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/json_extension.hpp"
#include "session/admin/certificate_operations.hpp"
#include "sim/handlers_refusals.hpp"
#include "sim_session_fixture.hpp"

namespace velmora::integration {
namespace certificate_store_test {

using codec::cert_store::AttributeUnavailable;
using codec::cert_store::AttributeValueEntry;
using core::AttributeKind;
using core::AttributeTag;

class CertificateStoreTest : public sim::testing::SimSessionSuite {
protected:
    void start(const std::string& options = R"({"certificate_storage":true})",
               std::vector<std::string> features = {"CertificateOperations"}, std::size_t nodes = 2,
               provider::ProviderHooks hooks = sim::testing::quick_session_hooks()) {
        sim::SimCluster::Options o{.nodes = nodes, .configure = [features](std::size_t, sim::SimNodeConfig& c) {
                                       c.mgmt.allowed_features = features;
                                   }};
        ASSERT_NO_FATAL_FAILURE(start_session(std::move(o), std::move(hooks), options));
        log_in(codec::UserType::QX_CRYPTO_USER);
    }
    std::vector<core::Attribute> certificate(const std::string& label) {
        // A short value: the stored bytes are not looked at.
        return {core::Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::Certificate),
                core::Attribute::of<AttributeTag::Label>(label),
                core::Attribute::of<AttributeTag::Value>(core::SecretBytes(std::vector<std::uint8_t>(32, 0x30)))};
    }
    static std::shared_ptr<const core::ObjectHandle> shared(const session::CertificateHandle& handle) {
        return std::make_shared<session::CertificateHandle>(handle);
    }
    std::size_t stored() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < cluster_->size(); ++i) n += cluster_->mgmt(i).stored_certificates();
        return n;
    }
    std::size_t searches() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < cluster_->size(); ++i) n += cluster_->mgmt(i).certificate_searches();
        return n;
    }
};

TEST_F(CertificateStoreTest, CreatedFoundReadChangedAndDestroyed) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Five certificates: the store answers two per page, so a search takes three pages.
    std::vector<session::CertificateHandle> made;
    for (int i = 0; i < 5; ++i) {
        auto handle = rt_.run(session::create_certificate(*session_, certificate("shared")));
        ASSERT_TRUE(handle.has_value()) << handle.error().display() << " / " << handle.error().debug();
        made.push_back(*handle);
    }
    auto odd = rt_.run(session::create_certificate(*session_, certificate("odd")));
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(stored(), 6u);

    // Each search goes wholly to one HSM; that HSM must hold the certificates it lists.
    const auto shared_label = std::vector{core::Attribute::of<AttributeTag::Label>("shared")};
    for (int round = 0; round < 4; ++round) {
        const std::size_t before = searches();
        auto found = rt_.run(session::find_certificates(*session_, shared_label));
        ASSERT_TRUE(found.has_value()) << found.error().display();
        const std::size_t pages = searches() - before;
        const bool node0 = cluster_->mgmt(0).stored_certificates() >= found->size();
        EXPECT_TRUE(node0 || cluster_->mgmt(1).stored_certificates() >= found->size());
        EXPECT_EQ(pages, std::max<std::size_t>(1, (found->size() + 1) / 2)) << "pages of " << found->size();
    }
    auto none = rt_.run(session::find_certificates(
        *session_, std::vector{core::Attribute::of<AttributeTag::ObjectClass>(core::ObjectClass::PrivateKey)}));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// A certificate lives on the one HSM that created it, and its handle means nothing on the
// others, so reading, changing and destroying it are pinned on a cluster of one.
TEST_F(CertificateStoreTest, ReadChangedAndDestroyedOnTheHsmHoldingIt) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"certificate_storage":true})", {"CertificateOperations"}, 1));
    auto odd = rt_.run(session::create_certificate(*session_, certificate("odd")));
    ASSERT_TRUE(odd.has_value());
    auto all = rt_.run(session::get_all_certificate_attribute_values(*session_, shared(*odd)));
    ASSERT_TRUE(all.has_value()) << all.error().display();
    EXPECT_EQ(all->size(), 3u);
    ASSERT_TRUE(rt_.run(session::set_certificate_attributes(
                           *session_, shared(*odd), std::vector{core::Attribute::of<AttributeTag::Label>("renamed")}))
                    .has_value());
    auto values = rt_.run(session::get_certificate_attribute_values(
        *session_, shared(*odd), {AttributeKind::Label, AttributeKind::Modulus, AttributeKind::Id}));
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(values->size(), 3u);
    EXPECT_TRUE((*values)[0] == session::CertificateAttributeResult(
                                    AttributeValueEntry(core::Attribute::of<AttributeTag::Label>("renamed"))));
    EXPECT_TRUE((*values)[1] ==
                session::CertificateAttributeResult(AttributeValueEntry(AttributeUnavailable{AttributeKind::Id})));
    EXPECT_TRUE((*values)[2] ==
                session::CertificateAttributeResult(session::CertificateAttributeUnsupported{AttributeKind::Modulus}));

    // Asking only for kinds the store does not know sends nothing.
    const std::size_t before = searches();
    auto unsupported = rt_.run(session::get_certificate_attribute_values(*session_, shared(*odd), {AttributeKind::Modulus}));
    ASSERT_TRUE(unsupported.has_value());
    EXPECT_EQ(unsupported->size(), 1u);
    EXPECT_EQ(searches(), before);

    ASSERT_TRUE(rt_.run(session::destroy_certificate(*session_, odd->duplicate())).has_value());
    EXPECT_EQ(stored(), 0u);
    auto again = rt_.run(session::destroy_certificate(*session_, odd->duplicate()));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "The certificate object to destroy was not found");
    auto gone = rt_.run(session::get_all_certificate_attribute_values(*session_, shared(*odd)));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().display(), "The certificate object was not found");
}

TEST_F(CertificateStoreTest, RefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::string options;
        std::vector<std::string> features;
        std::string create_text;
        std::string find_text;
    };
    const Case cases[] = {
        {"option off", "", {"CertificateOperations"}, "The following operation is not implemented: Create Certificate.",
         "The following operation is not implemented: Find Certificates."},
        {"feature missing", R"({"certificate_storage":true})", {"MtlsConfiguration"},
         "The following operation is not implemented: create certificate.",
         "The following operation is not implemented: find certificate."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start(c.options, c.features));
        auto created = rt_.run(session::create_certificate(*session_, certificate("x")));
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().display(), c.create_text);
        auto found = rt_.run(session::find_certificates(*session_, {}));
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().display(), c.find_text);
        EXPECT_EQ(searches(), 0u);
        EXPECT_EQ(stored(), 0u);
        TearDown();
        SetUp();
    }

    ASSERT_NO_FATAL_FAILURE(start());
    auto sign = rt_.run(session::create_certificate(*session_, std::vector{core::Attribute::of<AttributeTag::Sign>(true)}));
    ASSERT_FALSE(sign.has_value());
    EXPECT_EQ(sign.error().display(), "Attribute (Sign) is invalid");
    log_in(std::nullopt);
    auto logged_out = rt_.run(session::create_certificate(*session_, certificate("x")));
    ASSERT_FALSE(logged_out.has_value());
    EXPECT_EQ(logged_out.error().display(),
              "The desired action cannot be performed because an appropriate user is not logged in.");
    auto read_only = rt_.run(session::create_session(provider_, false));
    auto refused = rt_.run(session::destroy_certificate(*read_only, std::make_unique<session::CertificateHandle>(1)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "A write operation was attempted on a read-only session");
    EXPECT_EQ(stored(), 0u);
}

// A failure's line says where the request ended: create names the HSM that refused the
// carrier command; every operation's own failure line is for a request that reached no HSM.
TEST_F(CertificateStoreTest, FailureLinesSayWhereTheRequestEnded) {
    // A lookup that finds no HSM gives up at once, and the session does not retry it.
    auto hooks = sim::testing::quick_session_hooks();
    hooks.lookup_delay = std::chrono::milliseconds(0);
    ASSERT_NO_FATAL_FAILURE(start(R"({"certificate_storage":true})", {"CertificateOperations"}, 1, std::move(hooks)));
    auto made = rt_.run(session::create_certificate(*session_, certificate("kept")));
    ASSERT_TRUE(made.has_value()) << made.error().display();
    const std::string refused_on = "error|Create certificate object operation failed on " + members_[0]->display();
    const std::string handle = made->text();
    const auto label = std::vector{core::Attribute::of<AttributeTag::Label>("renamed")};
    const auto failed = [](const auto& r) { return !r.has_value(); };
    const struct {
        const char* what;
        std::function<bool()> fails;
        std::string not_sent;  // the operation's line for a request that reached no HSM
    } cases[] = {
        {"create", [&] { return failed(rt_.run(session::create_certificate(*session_, certificate("x")))); },
         "error|Create certificate object operation failed due to connection error"},
        {"find", [&] { return failed(rt_.run(session::find_certificates(*session_, label))); },
         "error|Failed to retrieve certificates"},
        {"get", [&] { return failed(rt_.run(session::get_certificate_attribute_values(*session_, shared(*made), {AttributeKind::Label}))); },
         "error|Failed to retrieve attribute values of certificate with handle: " + handle},
        {"get all", [&] { return failed(rt_.run(session::get_all_certificate_attribute_values(*session_, shared(*made)))); },
         "info|Failed to retrieve attribute values of certificate: " + handle},
        {"set", [&] { return failed(rt_.run(session::set_certificate_attributes(*session_, shared(*made), label))); },
         "error|Failed to set attributes for certificate with handle: " + handle},
        {"destroy", [&] { return failed(rt_.run(session::destroy_certificate(*session_, made->duplicate()))); },
         "error|Failed to delete certificate with handle: " + handle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", refused by the HSM");
        cluster_->refusals(0).refuse(
            {.msg_type = codec::kJsonExtensionMsgType, .opcode = codec::kJsonExtensionOpcode, .status = 172});
        logs_.clear();
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(logs_.contains(refused_on), std::string_view(c.what) == "create");
        EXPECT_FALSE(logs_.contains(c.not_sent));
    }
    EXPECT_EQ(cluster_->refusals(0).refused(), std::size(cases));

    session_->internal().retry_strategy.reset();
    cluster_->stop(0);
    rt_.run(members_[0]->disconnect());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", no HSM reached");
        logs_.clear();
        EXPECT_TRUE(c.fails());
        EXPECT_TRUE(logs_.contains(c.not_sent));
        EXPECT_FALSE(logs_.contains(refused_on));
    }
}

// An answer carrying another request's id is no answer to this one, whatever it says.
TEST_F(CertificateStoreTest, AnswerToAnotherRequestIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"certificate_storage":true})", {"CertificateOperations"}, 1));
    auto made = rt_.run(session::create_certificate(*session_, certificate("kept")));
    ASSERT_TRUE(made.has_value());
    const auto kept_label = std::vector{core::Attribute::of<AttributeTag::Label>("kept")};
    cluster_->mgmt(0).answer_extension_with_request_id("00000000-0000-4000-8000-000000000000");
    const std::string failed = "The requested function could not be performed.";
    auto found = rt_.run(session::find_certificates(*session_, kept_label));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().display(), failed);
    auto all = rt_.run(session::get_all_certificate_attribute_values(*session_, shared(*made)));
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().display(), failed);
    EXPECT_EQ(logs_.count(spdlog::level::err,
                          "Response request id <00000000-0000-4000-8000-000000000000> does not match the request id <"),
              2U);

    cluster_->mgmt(0).answer_extension_with_request_id(std::nullopt);
    auto again = rt_.run(session::find_certificates(*session_, kept_label));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, std::vector{*made});
}

// A handle of another store's making names nothing here: each operation taking a handle
// refuses it once the gates are passed, and the object stays as it was. The search with
// a maximum count is not offered.
TEST_F(CertificateStoreTest, ForeignHandlesAndTheLimitedSearchAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start(R"({"certificate_storage":true})", {"CertificateOperations"}, 1));
    struct ForeignHandle final : core::ObjectHandle {
        [[nodiscard]] std::unique_ptr<core::ObjectHandle> duplicate() const override {
            return std::make_unique<ForeignHandle>();
        }
        [[nodiscard]] bool equals(const core::ObjectHandle& other) const noexcept override {
            return core::handle_cast<ForeignHandle>(other) != nullptr;
        }
        void feed(core::HandleHasher&) const override {}
        [[nodiscard]] std::string text() const override { return "foreign"; }
    };
    auto kept = rt_.run(session::create_certificate(*session_, certificate("kept")));
    ASSERT_TRUE(kept.has_value());
    const std::shared_ptr<const core::ObjectHandle> foreign = std::make_shared<ForeignHandle>();
    const std::string invalid = "The handle is not a certificate handle";

    auto destroyed = rt_.run(session::destroy_certificate(*session_, foreign->duplicate()));
    ASSERT_FALSE(destroyed.has_value());
    EXPECT_EQ(destroyed.error().display(), invalid);
    auto values = rt_.run(session::get_certificate_attribute_values(*session_, foreign, {AttributeKind::Label}));
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().display(), invalid);
    auto all = rt_.run(session::get_all_certificate_attribute_values(*session_, foreign));
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().display(), invalid);
    auto renamed = rt_.run(session::set_certificate_attributes(
        *session_, foreign, std::vector{core::Attribute::of<AttributeTag::Label>("renamed")}));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error().display(), invalid);
    // The attributes are looked at before the handle.
    auto signing = rt_.run(session::set_certificate_attributes(
        *session_, foreign, std::vector{core::Attribute::of<AttributeTag::Sign>(true)}));
    ASSERT_FALSE(signing.has_value());
    EXPECT_EQ(signing.error().display(), "Attribute (Sign) is invalid");

    EXPECT_EQ(stored(), 1u);
    auto label = rt_.run(session::get_certificate_attribute_values(*session_, shared(*kept), {AttributeKind::Label}));
    ASSERT_TRUE(label.has_value());
    ASSERT_EQ(label->size(), 1u);
    EXPECT_TRUE(label->front() == session::CertificateAttributeResult(
                                      AttributeValueEntry(core::Attribute::of<AttributeTag::Label>("kept"))));

    const std::size_t before = searches();
    auto limited = rt_.run(session::find_certificates_with_max_items(*session_, certificate("kept"), 5));
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().display(), "The following operation is not implemented: Find Certificates.");
    EXPECT_EQ(searches(), before);
}

}  // namespace certificate_store_test
}  // namespace velmora::integration
