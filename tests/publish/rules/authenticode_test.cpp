// The Authenticode reader over programs signed by osslsigncode (the
// updater_codesign fixture, tests/support/codesign_make.py) and over
// certificate tables broken byte by byte.

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "publish/rules/authenticode.h"

namespace {

// Opened in binary mode so that no line end is translated. EXPECT is used because ASSERT cannot
// appear in a function that returns a value; after a failed open the result is an empty string.
std::string fixture(const std::string& name) {
    std::ifstream file(std::string(PUBLISH_CODESIGN_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Writes the low byte first, as PE fields are stored: 0x0100 in two bytes becomes 00 01. A string
// that is too short is first filled up with zeros.
void put(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
    if (bytes.size() < at + size) bytes.resize(at + size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Where the tiny program's security directory lies (PE32, e_lfanew 0x40).
constexpr std::size_t security_entry = 0x40 + 24 + 96 + 4 * 8;

TEST(Authenticode, SignedProgramsNameTheirSigner) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    struct Case {
        const char* file;
        Authenticode::State state;
        const char* subject;
        bool stamped;
    } cases[] = {
        {"unsigned.exe", Authenticode::not_signed, "", false},
        {"signed.exe", Authenticode::signed_file, "O=Test Org,CN=Test Publisher One", false},
        {"stamped.exe", Authenticode::signed_file, "O=Test Org,CN=Test Publisher One", true},
        {"other.exe", Authenticode::signed_file, "O=Test Org,CN=Test Publisher Two", false},
        {"publisher-one.pem", Authenticode::not_a_program, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Authenticode found = authenticode_of_bytes(fixture(c.file));
        EXPECT_EQ(found.state, c.state) << found.reason;
        EXPECT_EQ(found.signer.subject, c.subject);
        EXPECT_EQ(found.signer.time_stamped, c.stamped);
        // The checks below concern a signer, which the other states do not have.
        if (c.state != Authenticode::signed_file) continue;
        // Self-signed: the issuer is the subject.
        EXPECT_EQ(found.signer.issuer, c.subject);
        // The maker's certificates run a year from when they were made.
        EXPECT_GT(found.signer.not_after, now + 300LL * 86400);
        // The range leaves room on both sides: 367 days covers a leap year, and 300 lets
        // certificates of 365 days pass until they are about 65 days old.
        EXPECT_LT(found.signer.not_after, now + 367LL * 86400);
        // The time stamp is the moment of signing, by the local authority.
        if (c.stamped) {
            // The minute allows for a small difference between clocks, and the lower bound for
            // fixtures signed long before this run.
            EXPECT_LE(found.signer.time_stamp, now + 60);
            EXPECT_GT(found.signer.time_stamp, now - 400LL * 86400);
        }
    }
    // The file reader sees what the bytes say.
    const Authenticode from_file =
        authenticode_of_file(std::string(PUBLISH_CODESIGN_FIXTURES) + "/stamped.exe");
    EXPECT_EQ(from_file.state, Authenticode::signed_file);
    EXPECT_TRUE(from_file.signer.time_stamped);
    EXPECT_EQ(authenticode_of_file("no such file.exe").state, Authenticode::unreadable);
}

TEST(Authenticode, BrokenCertificateTablesAreUnreadableWithAReason) {
    const std::string signed_file = fixture("signed.exe");
    // The offset works out as 64 + 24 + 96 + 32 = 216, and the eight bytes from there hold the
    // table's file offset and its size, four bytes each.
    ASSERT_GT(signed_file.size(), security_entry + 8);
    std::uint32_t table = 0, size = 0;
    // Both fields are put together from the low byte up. The cast to unsigned char matters where
    // char is signed: a byte such as 0x90 would otherwise spread ones over the higher bits.
    for (int i = 0; i < 4; ++i) {
        table |= std::uint32_t{static_cast<unsigned char>(signed_file[security_entry + i])} << (8 * i);
        size |= std::uint32_t{static_cast<unsigned char>(signed_file[security_entry + 4 + i])}
                << (8 * i);
    }
    // The table has to be the last thing in the file; the row that cuts at table + 100 relies on
    // it.
    ASSERT_EQ(table + size, signed_file.size());

    // Each row damages one place. An entry starts with a four-byte length, a two-byte revision and
    // a two-byte type, with the content from byte 8, so a length of 7 cannot even cover the
    // header. An offset of 0xfffffff0 plus the size can wrap in 32 bits: with a size of 0x20 the
    // sum is 0x10, which must still count as past the end.
    struct Case {
        const char* name;
        std::size_t at;
        std::uint32_t value;
        std::size_t size;  // 0: cut the file at `at` instead
        const char* reason;
    } cases[] = {
        {"cut short", table + 100, 0, 0, "runs past the end"},
        {"table too small", security_entry + 4, 4, 4, "too small"},
        {"table too large", security_entry + 4, 0x7fffffff, 4, "claims 2147483647 bytes"},
        {"table beyond the file", security_entry, 0xfffffff0u, 4, "runs past the end"},
        {"entry longer than the table", table, size + 8, 4, "does not fit"},
        {"entry shorter than its header", table, 7, 4, "does not fit"},
        {"an X.509 entry, not PKCS#7", table + 6, 1, 2, "no PKCS#7"},
        {"another revision", table + 4, 0x0100, 2, "no PKCS#7"},
        {"not DER", table + 8, 0x0000ffff, 4, "not PKCS#7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row damages its own copy, so the reasons do not mix.
        std::string bytes = signed_file;
        if (c.size == 0)
            bytes.resize(c.at);
        else
            put(bytes, c.at, c.value, c.size);
        const Authenticode found = authenticode_of_bytes(bytes);
        EXPECT_EQ(found.state, Authenticode::unreadable);
        EXPECT_NE(found.reason.find(c.reason), std::string::npos) << found.reason;
    }

    // A limit below the table's size refuses it before reading.
    AuthenticodeLimits small;
    // One byte below the real size, the largest limit that still has to refuse this file.
    small.max_table_bytes = size - 1;
    EXPECT_EQ(authenticode_of_bytes(signed_file, small).state, Authenticode::unreadable);
    // A program whose directory entry is zeroed is simply not signed.
    std::string cleared = signed_file;
    // Eight bytes clear the offset and the size together.
    put(cleared, security_entry, 0, 8);
    EXPECT_EQ(authenticode_of_bytes(cleared).state, Authenticode::not_signed);
    // Too few directories to have a security one.
    std::string few = signed_file;
    // The position is 216 - 4 - 32 = 180, the count of directories just before the first entry at
    // 184. A count of 4 leaves entries 0 to 3, so the security entry, number 4, no longer counts
    // although its bytes are still there.
    put(few, security_entry - 4 - 4 * 8, 4, 4);
    EXPECT_EQ(authenticode_of_bytes(few).state, Authenticode::not_signed);
}

TEST(Authenticode, TimesAreWrittenInUtc) {
    // The rows cover the epoch, a leap day in a century year, a time before 1970, and the last
    // second with a four-digit year, which does not fit in 32 bits.
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},
        {1830000000, "2027-12-28 13:20:00 UTC"},
        {-1, "1969-12-31 23:59:59 UTC"},
        {253402300799, "9999-12-31 23:59:59 UTC"},
    };
    for (const Case& c : cases) EXPECT_EQ(utc_time_text(c.seconds), c.text) << c.seconds;
}

TEST(Authenticode, SignerTextNamesEveryFact) {
    Authenticode signature;
    signature.state = Authenticode::signed_file;
    // In order: subject, issuer, expiry, whether it is time-stamped, and the stamp's time. An
    // expiry of 0 is printed as the epoch, not left out.
    signature.signer = {"CN=A", "CN=B", 0, false, 0};
    EXPECT_EQ(signer_text(signature),
              "signed by \"CN=A\", issued by \"CN=B\", certificate expires 1970-01-01 00:00:00 "
              "UTC, no time stamp");
    signature.signer.time_stamped = true;
    // 86400 seconds is one day after the epoch, so the stamp cannot be mistaken for the expiry.
    signature.signer.time_stamp = 86400;
    EXPECT_NE(signer_text(signature).find("time-stamped 1970-01-02 00:00:00 UTC"),
              std::string::npos);
    // A default value reads as not a program, so a result nobody filled in never reads as signed.
    EXPECT_EQ(signer_text(Authenticode{}), "not a Windows program");
}

}  // namespace
