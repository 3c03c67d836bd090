#include "verify/signature.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "http_test_server.h"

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

}  // namespace
