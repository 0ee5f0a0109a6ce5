// The stand-in's key commands (open, list, key-property, export) run as their own
// process against the library and two simulated HSMs; the exported PEM is read back by
// the openssl program and compared with the key the HSMs hold.
#include <openssl/pem.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "encoding/openssl_handles.hpp"
#include "ksp_key_fixture.hpp"
#include "router_run.hpp"

namespace velmora::ksp {
namespace router_key_commands_test {

using CommandRun = testing::RouterRun;
using testing::has_line;
using testing::run_command;
using testing::run_router;

// Checks the key commands from outside: the fixture makes key pairs on the simulated HSMs, then
// each command runs in a child process and is judged by its exit code, its printed line and the
// files it writes. The first test walks a table of commands, failing ones included. The second
// exports three keys and follows each PEM file back to a key object, which must equal the public
// key held in the first node's store.
class RouterKeyCommands : public testing::KspKeySuite {};

TEST_F(RouterKeyCommands, OpenListAndReadProperties) {
    (void)make_pair(testing::KeyKind::Rsa2048, "router-rsa");
    (void)make_pair(testing::KeyKind::P384, "router-ec");
    // The arguments pass through a shell, so a property name with a space needs its inner quotes
    // to arrive as one argument. Rows with exit code 2 are provider calls that fail, and their
    // line carries the status.
    struct Case {
        std::string arguments;
        int exit_code;
        std::string line;
    } cases[] = {
        {"list", 0, "Keys: router-rsa (RSA), router-ec (ECDSA_P384)"},
        {"key-property --name router-rsa Length", 0, "Length: 2048"},
        {"key-property --name router-ec \"Algorithm Name\"", 0, "Algorithm Name: ECDSA_P384"},
        {"key-property --name router-rsa Lengths", 0, "Lengths: min 2048 max 4096 increment 256 default 2048"},
        {"key-property --name router-ec Name", 0, "Name: router-ec"},
        {"key-property --name router-ec \"Block Length\"", 2, "GetKeyProperty failed: 0x80090029 NTE_NOT_SUPPORTED"},
        {"open --name nobody", 2, "OpenKey failed: 0x80090016 NTE_BAD_KEYSET"},
        {"export --name nobody --pem x.pem", 2, "OpenKey failed: 0x80090016 NTE_BAD_KEYSET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandRun run = run_router(c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code);
        if (c.arguments == "list") {
            // Either order: the enumeration promises no order between keys.
            const bool listed = has_line(run, c.line) || has_line(run, "Keys: router-ec (ECDSA_P384), router-rsa (RSA)");
            EXPECT_TRUE(listed) << run.output;
            continue;
        }
        EXPECT_TRUE(has_line(run, c.line)) << run.output;
    }
    const CommandRun opened_run = run_router("open --name router-rsa");
    EXPECT_EQ(opened_run.exit_code, 0);
    // Matched as a prefix, not with has_line, because the handle value after 0x is not known
    // beforehand.
    EXPECT_NE(opened_run.output.find("Opened key router-rsa: handle 0x"), std::string::npos) << opened_run.output;
}

TEST_F(RouterKeyCommands, ExportedPemIsTheKeyTheHsmsHold) {
    // The sizes follow from the public blob layout. RSA 2048 has a 24-byte header, a 3-byte
    // exponent and a 256-byte modulus, 283 in all. A curve has an 8-byte header and two
    // coordinates: 8 + 2 * 32 = 72 for P-256, and 8 + 2 * 66 = 140 for P-521, whose 521 bits round
    // up to 66 bytes.
    const struct {
        testing::KeyKind kind;
        const char* name;
        std::size_t blob_size;
    } keys[] = {{testing::KeyKind::Rsa2048, "pem-rsa", 283}, {testing::KeyKind::P256, "pem-256", 72},
                {testing::KeyKind::P521, "pem-521", 140}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        const auto pair = make_pair(k.kind, k.name);
        const auto pem = dir_ / (std::string(k.name) + ".pem");
        const auto blob = dir_ / (std::string(k.name) + ".blob");
        const CommandRun run =
            run_router(std::string("export --name ") + k.name + " --pem " + pem.string() + " --blob " + blob.string());
        // Fatal, since the steps below read the files that a failed export may not have written.
        ASSERT_EQ(run.exit_code, 0) << run.output;
        EXPECT_NE(run.output.find(std::string("Exported ") + k.name + ": " + std::to_string(k.blob_size) + " bytes of"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(std::filesystem::file_size(blob), k.blob_size);

        const CommandRun parsed = run_command("openssl pkey -pubin -in " + pem.string() + " -noout");
        EXPECT_EQ(parsed.exit_code, 0) << parsed.output;

        FILE* file = std::fopen(pem.c_str(), "r");
        ASSERT_NE(file, nullptr);
        encoding::PkeyPtr read(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
        std::fclose(file);
        ASSERT_NE(read, nullptr);
        const auto held = cluster_->store(0).evp_pkey(pair.public_key.handle());
        ASSERT_NE(held, nullptr);
        // EVP_PKEY_eq returns negative values for keys it cannot compare, so only an exact 1
        // counts as equal.
        EXPECT_EQ(EVP_PKEY_eq(read.get(), held.get()), 1);
    }
}

}  // namespace router_key_commands_test
}  // namespace velmora::ksp
