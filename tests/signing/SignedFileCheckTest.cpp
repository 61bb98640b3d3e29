// The check of a merged PE image against its source, on images signed as the service signs them:
// the image outside its signature unchanged, and a signature that is PKCS #7 signed data.
#include "signing/SignedFileCheck.h"

#include <gtest/gtest.h>

#include <string>

#include "TessraSamples.h"
#include "tests/signing/SignedFileCases.h"
#include "tests/signing/SignedImages.h"
#include "tests/support/Files.h"
#include "tests/support/TestEnv.h"

namespace tessra {
namespace {

using test::Checked;
using test::U32At;
using test::Zeroed;

TEST(SignedFileCheckTest, Images) {
    for (const bool pe32 : {false, true}) {
        SCOPED_TRACE(pe32 ? "PE32" : "PE32+");
        const test::SignedPair& sample =
            test::SignedImage(pe32 ? TESSRA_SAMPLE_EXE_X86 : TESSRA_SAMPLE_EXE_X64);
        const std::string& good = sample.signedForm;
        ASSERT_FALSE(good.empty());
        const std::size_t optional = U32At(good, 0x3C) + 24;
        const std::size_t entry = optional + (pe32 ? 96 : 112) + 4 * 8;  // the certificate table's
        const std::size_t table = U32At(good, entry);
        auto changed = [&](std::size_t at, char value) {
            std::string data = good;
            data[at] = value;
            return data;
        };
        struct Case {
            const char* name;
            std::string merged;
            bool ok;
        };
        const Case cases[] = {
            {"signed", good, true},
            {"another checksum", changed(optional + 64, static_cast<char>(good[optional + 64] ^ 1)), true},
            {"zero padding after the table", good + std::string(7, '\0'), true},
            {"the unsigned image", sample.original, false},
            {"eight bytes", "12345678", false},
            {"empty", "", false},
            {"one byte of the image changed", changed(4096, static_cast<char>(good[4096] ^ 1)), false},
            {"another certificate-table entry", changed(entry + 4, static_cast<char>(good[entry + 4] ^ 8)),
             false},
            {"eight more bytes after the table", good + std::string(8, '\0'), false},
            {"something after the table", good + "x", false},
            {"the table cut short", good.substr(0, good.size() - 8), false},
            {"no Authenticode certificate", changed(table + 6, 1), false},
            // The certificate's PKCS #7 bytes: the signed data's tag, its length, its content type
            // (made plain data) and its signer's fields.
            {"signed data tagged as a set", changed(table + 8, 0x31), false},
            {"signed data one byte shorter", changed(table + 11, static_cast<char>(good[table + 11] - 1)),
             false},
            {"signed data of another type", changed(table + 8 + 4 + 10, 0x01), false},
            {"signer zeroed", Zeroed(good, good.size() - 300, 64), false},
        };
        test::TempDir dir("tessra-check");
        const std::string source = (dir / "source.exe").string();
        test::WriteFile(source, sample.original);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string fault = Checked("exe", source, c.merged);
            EXPECT_EQ(fault.empty(), c.ok) << fault;
        }
    }
}

}  // namespace
}  // namespace tessra
