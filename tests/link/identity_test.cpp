// This computer's identity file, fingerprints and the TLS client's key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "base/base64.h"
#include "helpers/temp_dir.h"
#include "base/files.h"
#include "link/pairing.h"
#include "base/process.h"
#include "link/tls.h"

using namespace glimmerframe;
namespace fs = std::filesystem;
using glimmerframe::testing::TempDir;
using glimmerframe::testing::slurp;
using glimmerframe::testing::spit;

namespace {

// Checks how this computer's identity file is created, read and refused, with the openssl tool as
// a second reader of what was written. Tests cut certificate and key apart with block() and join
// them in other ways, then load the result from a temporary folder. A refusal is checked by its
// error text and by the file being left as it was. Fingerprints in text form and the choice of the
// default folder are covered as well.
std::string run_ok(const std::vector<std::string>& argv) {
    auto r = run_program(argv);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    if (!r.ok()) return {};
    EXPECT_EQ(r->exit_status, 0) << r->err;
    return r->out;
}

// The PEM block of one label out of a text, with its lines.
std::string block(const std::string& pem, const std::string& label) {
    // The label is matched together with BEGIN and the dashes, so "PRIVATE KEY" does not match an
    // "EC PRIVATE KEY" block.
    auto begin = pem.find("-----BEGIN " + label + "-----\n");
    std::string end_line = "-----END " + label + "-----\n";
    auto end = pem.find(end_line, begin);
    // If the first line was not found, the second search started at npos and failed too. Either
    // miss gives an empty text, which callers test for.
    if (begin == std::string::npos || end == std::string::npos) return {};
    return pem.substr(begin, end + end_line.size() - begin);
}

}  // namespace

TEST(IdentityTest, CreatedOnceWithTheCertificateAndKeyDescribed) {
    TempDir d("gf-identity");
    fs::path config = d.path() / "config" / "glimmerframe";  // missing folders are made
    auto first = load_identity(config);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    fs::path file = config / "identity.pem";

    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file holds the private key, so nobody but its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string pem = slurp(file);
    std::string cert = block(pem, "CERTIFICATE"), key = block(pem, "PRIVATE KEY");
    ASSERT_FALSE(cert.empty());
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(pem, cert + key);  // nothing before, between or after
    EXPECT_EQ(std::distance(fs::directory_iterator(config), {}), 1) << "a temporary file was left";

    std::string text = run_ok({"openssl", "x509", "-in", file.string(), "-noout", "-text"});
    for (const char* want : {"Issuer: CN = Glimmer Frame", "Subject: CN = Glimmer Frame", "DNS:glimmerframe",
                             "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT",
                             "Signature Algorithm: ecdsa-with-SHA256", "NIST CURVE: P-256"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    // The common name is a UTF-8 string.
    std::string asn1 = run_ok({"openssl", "asn1parse", "-in", file.string()});
    EXPECT_NE(asn1.find(":commonName"), std::string::npos);
    EXPECT_NE(asn1.find("UTF8STRING        :Glimmer Frame"), std::string::npos) << asn1;
    std::string keytext = run_ok({"openssl", "pkey", "-in", file.string(), "-noout", "-text"});
    EXPECT_NE(keytext.find("ASN1 OID: prime256v1"), std::string::npos) << keytext;

    // The fingerprint is the SHA-256 of the certificate's DER bytes.
    fs::path der = d.path() / "cert.der";
    // openssl writes the DER form and hashes it, so the expected fingerprint does not come from
    // the code under test.
    run_ok({"openssl", "x509", "-in", file.string(), "-outform", "DER", "-out", der.string()});
    std::string digest = run_ok({"openssl", "dgst", "-sha256", "-binary", der.string()});
    ASSERT_EQ(digest.size(), 32u);
    std::string fp = (*first)->fingerprint.to_string();
    EXPECT_EQ(fp, base64url_encode(std::vector<uint8_t>(digest.begin(), digest.end())));

    // Loading again reads the same identity and leaves the file alone.
    auto second = load_identity(config);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ((*second)->fingerprint, (*first)->fingerprint);
    // A newly made identity would have another key, so equal text shows that the second load read
    // the file and did not write a new one.
    EXPECT_EQ(slurp(file), pem);
}

// Files written elsewhere: key before certificate, a SEC1 key, text and
// other blocks around them.
TEST(IdentityTest, ReadsOtherLayoutsOfTheFile) {
    TempDir d("gf-identity");
    auto made = generate_identity_pem();
    ASSERT_TRUE(made.ok());
    std::string cert = block(*made, "CERTIFICATE"), key = block(*made, "PRIVATE KEY");
    spit(d.path() / "key.pem", key);
    // Rewrites the key in its older SEC1 form, with the "EC PRIVATE KEY" label. The check below
    // makes sure that openssl really gave that form.
    std::string sec1 = run_ok({"openssl", "ec", "-in", (d.path() / "key.pem").string()});
    ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    // The fingerprint depends on the certificate alone, so all layouts of this one identity must
    // give the same value.
    auto want = read_identity_pem(*made);
    ASSERT_TRUE(want.ok());

    for (const std::string& text : {key + cert, "a note\n" + sec1 + "\n" + cert,
                                    "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + cert + key}) {
        // The hash of the text serves as folder name, which gives each layout its own folder.
        fs::path dir = d.path() / std::to_string(std::hash<std::string>()(text));
        fs::create_directories(dir);
        spit(dir / "identity.pem", text);
        auto id = load_identity(dir);
        ASSERT_TRUE(id.ok()) << id.error().to_string() << "\n" << text;
        EXPECT_EQ((*id)->fingerprint, want->fingerprint);
        // Reading must not tidy the file up: notes, extra blocks and order stay as they were.
        EXPECT_EQ(slurp(dir / "identity.pem"), text);
    }
}

// A file that exists but cannot be used is an error and stays as it was.
TEST(IdentityTest, UnusableFileIsAnErrorAndIsNeverReplaced) {
    TempDir d("gf-identity");
    // Two separate identities, so that the certificate of one can be put with the key of the other
    // below.
    auto one = generate_identity_pem(), other = generate_identity_pem();
    ASSERT_TRUE(one.ok() && other.ok());
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // after "reading <path>: "
    };
    // In the last case a good certificate follows the broken one. The reader must report the
    // broken block and not skip ahead to the good one.
    std::vector<Case> cases = {
        {"empty", "", "no certificate: no items found"},
        {"certificate only", block(*one, "CERTIFICATE"), "no private key: no items found"},
        {"malformed block first", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + *one,
         "no certificate: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = d.path() / c.name;
        fs::create_directories(dir);
        spit(dir / "identity.pem", c.text);
        auto id = load_identity(dir);
        ASSERT_FALSE(id.ok());
        std::string prefix = "reading " + (dir / "identity.pem").string() + ": ";
        // Only the start is compared, so a case can leave the end open, as the malformed one does
        // after "no certificate: ".
        EXPECT_EQ(id.error().to_string().substr(0, prefix.size() + c.error.size()), prefix + c.error)
            << id.error().to_string();
        EXPECT_EQ(slurp(dir / "identity.pem"), c.text);
    }

    // A key that belongs to another certificate.
    fs::path dir = d.path() / "mismatch";
    fs::create_directories(dir);
    // Each block is good in itself, so this gets past the reading and fails where the two are used
    // together.
    spit(dir / "identity.pem", block(*one, "CERTIFICATE") + block(*other, "PRIVATE KEY"));
    auto id = load_identity(dir);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().text(), "using this computer's certificate");

    // Unreadable: refused at once, never waited on, never replaced.
    struct Odd {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* cause;
    };
    const Odd odd_files[] = {
        {"folder", [](const fs::path& f) { fs::create_directories(f); }, "Is a directory"},
        {"pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
        {"link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "not a regular file"},
        {"too large",
         [&one](const fs::path& f) {
             // Starts as a valid identity and is then stretched to 4194305 bytes, one over the
             // limit, so only the size can be the reason for the refusal.
             spit(f, *one);
             fs::resize_file(f, kStateFileLimit + 1);
         },
         "larger than 4194304 bytes"},
    };
    for (const auto& o : odd_files) {
        SCOPED_TRACE(o.name);
        fs::path dir = d.path() / o.name;
        fs::create_directories(dir);
        const fs::path file = dir / "identity.pem";
        o.make(file);
        // symlink_status does not follow links, so replacing the link with a regular file would
        // show up as a changed type.
        const auto kind = fs::symlink_status(file).type();
        id = load_identity(dir);
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().to_string(), "reading " + file.string() + ": " + o.cause);
        EXPECT_EQ(fs::symlink_status(file).type(), kind);
    }

    // Having no folder at all is an error of its own; nothing is created elsewhere.
    id = load_identity(std::nullopt);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().to_string(), "no config folder to keep this computer's key in");
}

TEST(FingerprintTest, TextFormRoundTripsAndBadTextsAreRefused) {
    Fingerprint f = fingerprint_of_der(std::vector<uint8_t>{1, 2, 3});
    std::string text = f.to_string();
    ASSERT_EQ(text.size(), 43u);
    EXPECT_EQ(fmt::format("{}", f), text);
    // Blanks around the text are ignored, including the non-ASCII no-break and ideographic spaces.
    for (const std::string& ok : {text, "  " + text + " ", text + "\n", "\u00a0" + text + "\u3000"}) {
        auto p = parse_fingerprint(ok);
        ASSERT_TRUE(p.ok()) << ok;
        EXPECT_EQ(*p, f);
    }

    // 31 bytes are 248 bits and need 42 symbols, so this is valid base64url that fails on its
    // length alone.
    std::string short_text = base64url_encode(std::vector<uint8_t>(31, 7));
    ASSERT_EQ(short_text.size(), 42u);
    // 43 symbols carry 258 bits: the last symbol's two low bits carry none.
    std::string dirty = text;
    // In the proper form those two spare bits are 0, so the last symbol has an even index and | 1
    // moves it to the next one. The text still carries the same 32 bytes, but each fingerprint may
    // have only one spelling.
    dirty.back() = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[
        std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_").find(text.back()) | 1];
    struct Case {
        std::string text;
        const char* error;
    };
    // Form is checked apart from length. The text with "AAAA" added is 47 symbols and decodes to
    // 35 bytes, and the empty text decodes to none, so both get the length error.
    for (const auto& c : std::vector<Case>{{text + "=", "fingerprint isn't base64url"},
                                           {dirty, "fingerprint isn't base64url"},
                                           {"abc$", "fingerprint isn't base64url"},
                                           {short_text, "a fingerprint is 32 bytes"},
                                           {"", "a fingerprint is 32 bytes"},
                                           {text + "AAAA", "a fingerprint is 32 bytes"}}) {
        auto p = parse_fingerprint(c.text);
        ASSERT_FALSE(p.ok()) << c.text;
        EXPECT_EQ(p.error().text(), c.error) << c.text;
    }
}

TEST(IdentityTest, DefaultFolderIsTheUsersConfigurationFolder) {
    TempDir d("gf-identity");
    ::setenv("XDG_CONFIG_HOME", d.path().c_str(), 1);
    // Called without a folder, load_identity takes it from the environment and adds
    // "glimmerframe". The list of paired phones is kept beside the identity.
    auto id = load_identity();
    ASSERT_TRUE(id.ok()) << id.error().to_string();
    EXPECT_TRUE(fs::exists(d.path() / "glimmerframe" / "identity.pem"));
    EXPECT_EQ((*id)->paired_phones->path(), d.path() / "glimmerframe" / "paired-phones.json");

    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // With both variables gone there is nothing to build the folder from, so the result is the
    // same error as for an explicit nullopt.
    id = load_identity();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().to_string(), "no config folder to keep this computer's key in");
}
