/*
 * Reads who signed a Windows program and reports it as plain facts; it does not check the
 * signature against the file's contents. The bytes and file entry points both wrap their input as
 * a ReadAt and call read_authenticode, which walks from the PE headers to the certificate table
 * and passes the first PKCS#7 entry to authenticode_of_pkcs7. That finds the signer's certificate
 * and takes its names, expiry and time stamp. Failures inside the table or the signature come back
 * as the unreadable state with a reason. signer_text turns any result into one line.
 */
#include "publish/rules/authenticode.h"

#include <cstdio>
#include <fstream>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "publish/text/text.h"
#include "utf8_files.h"

namespace {

// Makes an OpenSSL free function part of the pointer's type, so each alias below releases its
// object on every return path. Pointers got from inside such an object are borrowed and must not
// outlive it.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using Pkcs7 = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using TstInfo = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using SignerInfo =
    std::unique_ptr<PKCS7_SIGNER_INFO, Deleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>>;
using Object = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr std::uint16_t certificate_revision_2 = 0x0200;  // WIN_CERT_REVISION_2_0
constexpr std::uint16_t certificate_pkcs7 = 0x0002;       // WIN_CERT_TYPE_PKCS_SIGNED_DATA
// The RFC 3161 time stamp Windows' signing tools attach (szOID_RFC3161_counterSign).
constexpr const char* rfc3161_attribute = "1.3.6.1.4.1.311.3.3.1";

Authenticode unreadable(std::string reason) {
    Authenticode result;
    result.state = Authenticode::unreadable;
    result.reason = std::move(reason);
    return result;
}

// d2i_PKCS7 moves the pointer it is given past what it parsed; data is this function's own copy,
// so the caller's pointer stays put. Bytes after the structure are ignored, which lets an entry's
// padding through. The result is null when the bytes do not parse.
Pkcs7 pkcs7_of(const unsigned char* data, long size) {
    return Pkcs7(d2i_PKCS7(nullptr, &data, size));
}

std::string name_text(const X509_NAME* name) {
    if (name == nullptr) return {};
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // UTF-8 as it is, rather than \XX escapes of every byte above 127.
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied before the BIO is freed on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Seconds since 1970 of an ASN.1 time, false when it is not one.
bool seconds_of(const ASN1_TIME* time, std::int64_t& seconds) {
    // seconds is written only on success, so a caller's default survives a false return.
    if (time == nullptr || ASN1_TIME_check(time) != 1) return false;
    const Time epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0, rest = 0;
    if (!epoch || ASN1_TIME_diff(&days, &rest, epoch.get(), time) != 1) return false;
    // ASN1_TIME_diff gives both parts the same sign, so the sum also holds before 1970. One minute
    // into 2 January 1970 gives 1 day and 60 seconds, that is 86460.
    seconds = std::int64_t{days} * 86400 + rest;
    return true;
}

// The genTime of the RFC 3161 time stamp among the signer's unsigned
// attributes.
bool time_stamp_of(PKCS7_SIGNER_INFO* signer, std::int64_t& seconds) {
    // The 1 accepts only the dotted number form, not OpenSSL's names for objects.
    const Object wanted(OBJ_txt2obj(rfc3161_attribute, 1));
    if (!wanted) return false;
    STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
    // A signer without unsigned attributes has a null stack, whose count is -1, so the loop does
    // not run.
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        if (OBJ_cmp(X509_ATTRIBUTE_get0_object(attribute), wanted.get()) != 0) continue;
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
        const ASN1_STRING* token = value->value.sequence;
        // The attribute's value is a whole PKCS#7 SignedData of its own, with the time stamp's
        // facts as its content. It is therefore parsed like the outer signature. A token that
        // fails any step is passed over and the search goes on.
        const Pkcs7 token_data = pkcs7_of(ASN1_STRING_get0_data(token), ASN1_STRING_length(token));
        if (!token_data || !PKCS7_type_is_signed(token_data.get())) continue;
        const TstInfo info(PKCS7_to_TS_TST_INFO(token_data.get()));
        if (info && seconds_of(TS_TST_INFO_get_time(info.get()), seconds)) return true;
    }
    return false;
}

}  // namespace

Authenticode authenticode_of_pkcs7(std::string_view der) {
    const Pkcs7 data =
        pkcs7_of(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
    if (!data) return unreadable("the signature is not PKCS#7 data");
    // The content is optional in PKCS#7, so data can be of the signed type and still have a null
    // d.sign.
    if (!PKCS7_type_is_signed(data.get()) || data->d.sign == nullptr)
        return unreadable("the signature is not PKCS#7 SignedData");
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(data.get());
    if (sk_PKCS7_SIGNER_INFO_num(signers) < 1) return unreadable("the signature has no signer");
    // Only the first signer is reported. It and the certificate found below belong to data.
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    const PKCS7_ISSUER_AND_SERIAL* names = signer->issuer_and_serial;
    X509* certificate = nullptr;
    // The signer entry names its certificate by issuer and serial number only; the certificate
    // itself has to be among those the signature carries.
    if (names != nullptr && data->d.sign->cert != nullptr)
        certificate =
            X509_find_by_issuer_and_serial(data->d.sign->cert, names->issuer, names->serial);
    if (certificate == nullptr)
        return unreadable("the signature does not carry its signer's certificate");

    Authenticode result;
    result.state = Authenticode::signed_file;
    result.signer.subject = name_text(X509_get_subject_name(certificate));
    result.signer.issuer = name_text(X509_get_issuer_name(certificate));
    if (!seconds_of(X509_get0_notAfter(certificate), result.signer.not_after))
        return unreadable("the signer's certificate has no readable expiry");
    // When no time stamp is found, time_stamp keeps its 0 and time_stamped tells the two cases
    // apart.
    result.signer.time_stamped = time_stamp_of(signer, result.signer.time_stamp);
    return result;
}

// The state follows how far the reading gets: not_a_program until the headers and their magic are
// accepted, not_signed until a certificate table is found, and after that either signed_file or
// unreadable.
Authenticode read_authenticode(const ReadAt& read_at, const AuthenticodeLimits& limits) {
    std::string bytes;
    const auto read = [&](std::uint64_t offset, std::size_t size) {
        // A reader may succeed with fewer bytes than asked for, as the one in
        // authenticode_of_bytes does at the end of its data, so the size is compared too.
        return read_at(offset, size, bytes) && bytes.size() == size;
    };
    Authenticode result;
    PeHeaders headers;
    if (!read_pe_headers(read_at, headers)) return result;
    if (headers.magic != 0x10b && headers.magic != 0x20b) return result;
    result.state = Authenticode::not_signed;

    // IMAGE_DIRECTORY_ENTRY_SECURITY, the fifth directory: a file offset,
    // not an RVA, and a size.
    const std::string& optional = headers.optional_header;
    const std::size_t count_at = headers.magic == 0x20b ? 108 : 92;
    // Skips the 4-byte directory count and four directories of 8 bytes each. For magic 0x20b that
    // is 108 + 4 + 32 = 144, for 0x10b it is 92 + 4 + 32 = 128.
    const std::size_t security_at = count_at + 4 + 4 * 8;
    // The header must reach past the fifth directory, and its count must include it; otherwise
    // there is no certificate table to speak of.
    if (optional.size() < security_at + 8 || little_endian(optional, count_at, 4) < 5)
        return result;
    const std::uint32_t table = little_endian(optional, security_at, 4);
    const std::uint32_t table_size = little_endian(optional, security_at + 4, 4);
    if (table == 0 && table_size == 0) return result;
    if (table_size < 8)
        return unreadable("the certificate table is too small (" + std::to_string(table_size) +
                          " bytes)");
    // Checked before the read, so that a size claimed by the file does not decide how much is read
    // into memory.
    if (table_size > limits.max_table_bytes)
        return unreadable("the certificate table claims " + std::to_string(table_size) +
                          " bytes, more than " + std::to_string(limits.max_table_bytes));
    if (!read(table, table_size))
        return unreadable("the certificate table runs past the end of the file");

    // WIN_CERTIFICATE entries, each 8-byte aligned: the first PKCS#7 one is
    // the signature.
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const std::uint32_t length = little_endian(bytes, at, 4);
        // The length counts the entry's own 8-byte header. Requiring at least 8 keeps length - 8
        // from wrapping below and makes each round move forward.
        if (length < 8 || length > bytes.size() - at)
            return unreadable("a certificate entry's length (" + std::to_string(length) +
                              ") does not fit the certificate table");
        if (little_endian(bytes, at + 4, 2) == certificate_revision_2 &&
            little_endian(bytes, at + 6, 2) == certificate_pkcs7)
            return authenticode_of_pkcs7(std::string_view(bytes).substr(at + 8, length - 8));
        // Rounds up to the next multiple of 8: an entry of 13 bytes moves at by 16.
        at += (std::size_t{length} + 7) & ~std::size_t{7};
    }
    return unreadable("the certificate table holds no PKCS#7 signature");
}

Authenticode authenticode_of_bytes(std::string_view file, const AuthenticodeLimits& limits) {
    const ReadAt read_at = [file](std::uint64_t offset, std::size_t size, std::string& bytes) {
        bytes.clear();
        // substr throws when the offset lies past the end, so such a read yields no bytes instead,
        // and the size check in read_authenticode turns that into a failure.
        if (offset < file.size()) bytes.assign(file.substr(static_cast<std::size_t>(offset), size));
        return true;
    };
    return read_authenticode(read_at, limits);
}

Authenticode authenticode_of_file(const std::string& path, const AuthenticodeLimits& limits) {
    std::ifstream file = files::input(path, std::ios::binary);
    if (!file) return unreadable("cannot open " + path);
    return read_authenticode(reader_of(file), limits);
}

std::string utc_time_text(std::int64_t seconds) {
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    // Division rounds toward zero, so times before 1970 need a day borrowed: -1 gives day 0 and
    // rest -1, corrected to day -1 and rest 86399, which is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02d:%02d:%02d UTC",
                  static_cast<long long>(year), month, day, static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return text;
}

std::string signer_text(const Authenticode& signature) {
    switch (signature.state) {
        case Authenticode::not_a_program: return "not a Windows program";
        case Authenticode::not_signed: return "not signed";
        case Authenticode::unreadable: return "an unreadable signature (" + signature.reason + ")";
        // Leaves the switch for the long line below; the other states have returned by then.
        case Authenticode::signed_file: break;
    }
    const AuthenticodeSigner& signer = signature.signer;
    return "signed by \"" + signer.subject + "\", issued by \"" + signer.issuer +
           "\", certificate expires " + utc_time_text(signer.not_after) +
           (signer.time_stamped ? ", time-stamped " + utc_time_text(signer.time_stamp)
                                : ", no time stamp");
}
