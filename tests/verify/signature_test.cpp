#include "verify/signature.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "win_process.h"
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "http_test_server.h"
#include "temp_dir.h"

namespace {

namespace http = test_support::http;

std::string key(const std::string& file) { return http::read_text(http::keys_file(file)); }

// A package published on the test server, so that openssl signs its bytes.
struct Package {
    std::string bytes;
    std::string name;
};

Package publish(const std::string& bytes) {
    Package package{bytes, http::unique_name("package")};
    EXPECT_TRUE(http::script(package.name, bytes));
    return package;
}

class VerifySignature : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(http::available());
        ASSERT_NE(key("rsa2048.pub").find("BEGIN PUBLIC KEY"), std::string::npos);
    }

    // Runs verify_signature over the bytes and reports whether the stream was read.
    bool verify(const std::string& bytes, const std::string& public_key,
                const std::string& signature, bool* stream_read = nullptr) {
        std::istringstream stream(bytes);
        const bool result = verify_signature(stream, public_key, signature);
        if (stream_read != nullptr) *stream_read = stream.eof();
        return result;
    }
};

TEST_F(VerifySignature, ValidSignaturesVerify) {
    const struct {
        const char* key;
        std::size_t size;
    } cases[] = {
        {"rsa2048", 0},     {"rsa2048", 1},      {"rsa2048", 65535},  {"rsa2048", 65536},
        {"rsa2048", 65537}, {"rsa2048", 196608}, {"rsa3072", 100000}, {"rsa3072", 131072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ", " + std::to_string(c.size) + " bytes");
        const Package package = publish(http::generated_body(c.size));
        const std::string signature = http::sign(package.name, c.key);
        EXPECT_EQ(signature.find('\n'), std::string::npos);
        EXPECT_TRUE(verify(package.bytes, key(std::string(c.key) + ".pub"), signature));
    }
}

TEST_F(VerifySignature, KeyAfterOtherTextIsFound) {
    const Package package = publish("an installer");
    EXPECT_TRUE(
        verify(package.bytes, "Our update key:\n" + key("rsa2048.pub"), http::sign(package.name)));
}

// Each refused key is refused before the stream is touched.
TEST_F(VerifySignature, KeysThatYieldNoRsaPublicKey) {
    const Package package = publish("an installer");
    const std::string signature = http::sign(package.name);
    const std::string good = key("rsa2048.pub");
    std::string damaged = good;
    damaged[damaged.find('\n') + 10] ^= 0x01;
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not PEM", "not a key at all"},
        {"damaged", damaged},
        {"PKCS#1 RSA PUBLIC KEY block", key("rsa2048.pkcs1.pub")},
        {"EC key", key("ec.pub")},
        {"certificate", key("ca.pem")},
        {"private key", key("rsa2048.key")},
        {"cut at a NUL byte", std::string(good, 0, 40) + '\0' + std::string(good, 40)},
    };
    ASSERT_NE(key("rsa2048.pkcs1.pub").find("BEGIN RSA PUBLIC KEY"), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool read = true;
        EXPECT_FALSE(verify(package.bytes, c.text, signature, &read));
        EXPECT_FALSE(read);
    }
}

// Standard input replaced by a pipe holding text, for one scope.
class StdinHolding {
public:
    explicit StdinHolding(const std::string& text) {
        int fds[2] = {-1, -1};
#ifdef _WIN32
        const bool piped = _pipe(fds, 4096, _O_BINARY) == 0;
#else
        const bool piped = pipe(fds) == 0;
#endif
        EXPECT_TRUE(piped);
        if (!piped) return;
        EXPECT_EQ(write(fds[1], text.data(), static_cast<unsigned>(text.size())),
                  static_cast<int>(text.size()));
        close(fds[1]);
        saved_ = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        clearerr(stdin);
    }
    ~StdinHolding() {
        if (saved_ < 0) return;
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }
    StdinHolding(const StdinHolding&) = delete;
    StdinHolding& operator=(const StdinHolding&) = delete;

private:
    int saved_ = -1;
};

int i2d_rsa_public_key(const void* key, unsigned char** out) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return i2d_RSA_PUBKEY(static_cast<const RSA*>(key), out);
#pragma GCC diagnostic pop
}

// The PUBLIC KEY block of pem again, with encryption headers, under pass_phrase.
std::string encrypted_public_key(const std::string& pem, const std::string& pass_phrase) {
    std::unique_ptr<BIO, decltype(&BIO_free)> source(BIO_new_mem_buf(pem.c_str(), -1), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> sink(BIO_new(BIO_s_mem()), BIO_free);
    if (!source || !sink) return {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::unique_ptr<RSA, decltype(&RSA_free)> rsa(
        PEM_read_bio_RSA_PUBKEY(source.get(), nullptr, nullptr, nullptr), RSA_free);
#pragma GCC diagnostic pop
    if (!rsa) return {};
    std::string phrase = pass_phrase;
    if (PEM_ASN1_write_bio(i2d_rsa_public_key, PEM_STRING_PUBLIC, sink.get(), rsa.get(),
                           EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(phrase.data()),
                           static_cast<int>(phrase.size()), nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(sink.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A key block with encryption headers is refused without asking anyone for
// a pass phrase, even with the right one waiting on standard input.
TEST_F(VerifySignature, EncryptedKeyBlockIsRefusedWithoutAskingForAPassPhrase) {
    const Package package = publish("an installer");
    const std::string signature = http::sign(package.name);
    const std::string encrypted = encrypted_public_key(key("rsa2048.pub"), "secret");
    ASSERT_NE(encrypted.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);

    const StdinHolding pass_phrase("secret\n");
    bool read = true;
    EXPECT_FALSE(verify(package.bytes, encrypted, signature, &read));
    EXPECT_FALSE(read);
}

// Each refused signature is refused after the whole stream was read.
TEST_F(VerifySignature, SignaturesThatDoNotVerify) {
    const Package package = publish(http::generated_body(70000));
    const std::string good = http::sign(package.name);
    ASSERT_TRUE(verify(package.bytes, key("rsa2048.pub"), good));

    std::string url_safe = good;
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    ASSERT_NE(url_safe, good) << "pick another package: its signature has no + or /";
    std::string changed_package = package.bytes;
    changed_package[65536] ^= 0x40;

    const struct {
        const char* label;
        std::string bytes;
        std::string signature;
    } cases[] = {
        {"empty signature", package.bytes, ""},
        {"not base64", package.bytes, "!!!! this is not base64 !!!!"},
        {"line break inside", package.bytes, good.substr(0, 64) + "\n" + good.substr(64)},
        {"URL-safe alphabet", package.bytes, url_safe},
        {"too short", package.bytes, good.substr(0, 100)},
        {"other key", package.bytes, http::sign(package.name, "rsa3072")},
        {"SHA-1", package.bytes, http::sign(package.name, "rsa2048", "digest=sha1")},
        {"PSS padding", package.bytes, http::sign(package.name, "rsa2048", "padding=pss")},
        {"changed package byte", changed_package, good},
        {"package one byte short", package.bytes.substr(0, 69999), good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool read = false;
        EXPECT_FALSE(verify(c.bytes, key("rsa2048.pub"), c.signature, &read));
        EXPECT_TRUE(read);
    }
}

TEST_F(VerifySignature, EcSignatureWithEcKeyIsRefused) {
    const Package package = publish("an installer");
    EXPECT_FALSE(verify(package.bytes, key("ec.pub"), http::sign(package.name, "ec")));
}

TEST(DecodeBase64, Table) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"aGVsbG8=", "hello"},
        {"aGVsbG8gd29ybGQ=", "hello world"},
        {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decode_base64(c.text);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes);
    }
}

TEST(DecodeBase64, NeverMoreBytesThanText) {
    for (const char* text : {"a", "*", "aGVs*bG8=", "aGVs\nbG8=", "-_-_"}) {
        SCOPED_TRACE(text);
        EXPECT_LE(decode_base64(text).size(), std::string(text).size());
    }
}

// A stream that fails without reaching its end must not loop for ever.
TEST(DigestVerifyStream, BrokenStreamEndsWithAnError) {
    const std::string pem = key("rsa2048.pub");
    std::unique_ptr<BIO, decltype(&BIO_free)> source(BIO_new_mem_buf(pem.c_str(), -1), BIO_free);
    ASSERT_TRUE(source);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RSA* rsa = PEM_read_bio_RSA_PUBKEY(source.get(), nullptr, nullptr, nullptr);
#pragma GCC diagnostic pop
    ASSERT_NE(rsa, nullptr);
    std::istringstream stream("data");
    stream.setstate(std::ios::badbit);
    const DigestVerifyResult result = digest_verify_stream(rsa, {1, 2, 3}, stream);
    EXPECT_FALSE(result.no_error);
    EXPECT_FALSE(result.valid);
}

// ---- A foreign OpenSSL configuration -------------------------------------

// A configuration that activates only the base provider, which holds no
// algorithm: read by libcrypto, it fails every signature check.
constexpr const char* base_provider_only =
    "openssl_conf = init\n"
    "[init]\n"
    "providers = providers\n"
    "[providers]\n"
    "base = base\n"
    "[base]\n"
    "activate = 1\n";

void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());  // an empty value removes it
#else
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
#endif
}

// Runs one test of this program in a child process, with this process's
// environment; true when it passed.
bool run_in_child(const std::string& test) {
    const std::string filter = "--gtest_filter=" + test;
#ifdef _WIN32
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const test_support::ProcessResult result = test_support::run_process(self, filter);
    return result.started && result.exit_code == 0;
#else
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
    const std::string command = std::string("'") + self + "' '" + filter + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
#endif
}

// The configuration file under the OPENSSLDIR baked into libcrypto; on
// Windows a path on the current drive.
std::filesystem::path baked_configuration_path() {
    std::string text = OpenSSL_version(OPENSSL_DIR);  // OPENSSLDIR: "..."
    const auto open = text.find('"');
    const auto close = text.rfind('"');
    if (open == std::string::npos || close <= open) return {};
    return std::filesystem::path(text.substr(open + 1, close - open - 1)) / "openssl.cnf";
}

// The planted file at the baked path, removed again with the folders made for
// it (the path lies inside the build tree).
class PlantedFile {
public:
    PlantedFile(const std::filesystem::path& path, const std::string& text) {
        std::error_code error;
        for (auto folder = path.parent_path(); !folder.empty() && !exists(folder, error);
             folder = folder.parent_path()) {
            made_.insert(made_.begin(), folder);
            if (folder == folder.parent_path()) break;
        }
        for (const auto& folder : made_) create_directory(folder, error);
        std::ofstream(path, std::ios::binary) << text;
        path_ = path;
        planted_ = exists(path, error);
    }
    ~PlantedFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder)
            std::filesystem::remove(*folder, ignored);
    }
    PlantedFile(const PlantedFile&) = delete;
    PlantedFile& operator=(const PlantedFile&) = delete;
    bool planted() const { return planted_; }

private:
    std::filesystem::path path_;
    std::vector<std::filesystem::path> made_;
    bool planted_ = false;
};

// A valid signature still verifies with a base-provider-only configuration
// in OPENSSL_CONF (with OPENSSL_MODULES beside it) and, where the test may
// write there, at the baked path. Each check runs in a fresh process, since
// libcrypto reads its configuration once. Where libcrypto can read files at
// all, the controls show that it does read this one when asked: their check
// fails.
TEST_F(VerifySignature, ForeignOpenSslConfigurationChangesNothing) {
    const test_support::TempDir dir;
    const Package package = publish(http::generated_body(100000));
    dir.write("package", package.bytes);
    dir.write("signature", http::sign(package.name));
    dir.write("key", key("rsa2048.pub"));
    const std::string in_environment = dir.write("openssl.cnf", base_provider_only);

    struct Case {
        const char* label;
        bool baked_path;  // the file at the baked path instead of OPENSSL_CONF
        bool control;     // libcrypto loads its configuration first
    };
    std::vector<Case> cases = {{"OPENSSL_CONF", false, false}};
#ifdef _WIN32
    // Natively the baked path is the system's own file, not the test's to
    // replace; the Windows build's lies inside the build tree.
    cases.push_back({"baked path", true, false});
#endif
#ifndef OPENSSL_NO_STDIO
    // The updater's own libcrypto (Windows) is built without file input, so
    // it could not read the file even when asked; Debian's can.
    cases.push_back({"OPENSSL_CONF, control", false, true});
#ifdef _WIN32
    cases.push_back({"baked path, control", true, true});
#endif
#endif
    set_environment("UPDATER_TEST_FOREIGN_CONF_DIR", dir.prefix());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<PlantedFile> planted;
        if (c.baked_path) {
            planted = std::make_unique<PlantedFile>(baked_configuration_path(), base_provider_only);
            ASSERT_TRUE(planted->planted()) << baked_configuration_path();
        }
        set_environment("OPENSSL_CONF", c.baked_path ? "" : in_environment);
        set_environment("OPENSSL_MODULES", c.baked_path ? "" : dir.path().string());
        set_environment("UPDATER_TEST_FOREIGN_CONF_MODE", c.control ? "control" : "verify");
        EXPECT_TRUE(run_in_child("ForeignOpenSslConfiguration.ChildCheck"));
    }
    for (const char* name : {"OPENSSL_CONF", "OPENSSL_MODULES", "UPDATER_TEST_FOREIGN_CONF_DIR",
                             "UPDATER_TEST_FOREIGN_CONF_MODE"})
        set_environment(name, "");
#ifdef _WIN32
    EXPECT_FALSE(test_support::file_exists(baked_configuration_path().string()));
#endif
}

// The child of the test above: the first libcrypto use of its process.
TEST(ForeignOpenSslConfiguration, ChildCheck) {
    const char* dir = std::getenv("UPDATER_TEST_FOREIGN_CONF_DIR");
    const char* mode = std::getenv("UPDATER_TEST_FOREIGN_CONF_MODE");
    if (dir == nullptr || mode == nullptr)
        GTEST_SKIP() << "run by VerifySignature.ForeignOpenSslConfigurationChangesNothing";
    const bool control = std::string(mode) == "control";
    if (control) OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    std::istringstream package(test_support::read_file(std::string(dir) + "package"));
    const bool verified =
        verify_signature(package, test_support::read_file(std::string(dir) + "key"),
                         test_support::read_file(std::string(dir) + "signature"));
    EXPECT_EQ(verified, !control);
}

}  // namespace
