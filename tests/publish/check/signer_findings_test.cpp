// What verify and check say about a package's signer, as a table.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/check/signer_findings.h"

namespace {

constexpr std::int64_t now = 1800000000;
constexpr std::int64_t day = 86400;

Authenticode signed_by(const std::string& subject, std::int64_t not_after, bool stamped) {
    Authenticode signature;
    signature.state = Authenticode::signed_file;
    signature.signer = {subject, "CN=Some CA", not_after, stamped, stamped ? now - day : 0};
    return signature;
}

Authenticode of_state(Authenticode::State state) {
    Authenticode signature;
    signature.state = state;
    if (state == Authenticode::unreadable) signature.reason = "a broken table";
    return signature;
}

TEST(SignerFindings, NameWarnAndCompareTheSigner) {
    const Authenticode one = signed_by("CN=One", now + 365 * day, false);
    const Authenticode one_renewed = signed_by("CN=One", now + 700 * day, true);
    const Authenticode two = signed_by("CN=Two", now + 365 * day, true);
    const Authenticode unsigned_program = of_state(Authenticode::not_signed);
    struct Case {
        const char* name;
        Authenticode signature;
        const Authenticode* previous;
        // The findings' ids and levels, in order.
        std::vector<std::pair<std::string, Finding::Level>> expected;
        const char* text;  // in the last finding
    } cases[] = {
        {"signed, a year left, no time stamp", one, nullptr,
         {{"package.signer", Finding::note}}, "no time stamp"},
        {"signed and time-stamped", two, nullptr, {{"package.signer", Finding::note}},
         "time-stamped"},
        {"not signed", unsigned_program, nullptr, {{"package.signer", Finding::warning}},
         "not signed"},
        {"unreadable", of_state(Authenticode::unreadable), nullptr,
         {{"package.signer", Finding::warning}}, "a broken table"},
        {"not a program: said elsewhere", of_state(Authenticode::not_a_program), nullptr, {}, ""},
        {"expires in 29 days without a time stamp", signed_by("CN=One", now + 29 * day, false),
         nullptr,
         {{"package.signer", Finding::note}, {"package.signer.expiry", Finding::warning}},
         "within 30 days"},
        {"expires in 31 days without a time stamp", signed_by("CN=One", now + 31 * day, false),
         nullptr, {{"package.signer", Finding::note}}, "no time stamp"},
        {"expired without a time stamp", signed_by("CN=One", now - day, false), nullptr,
         {{"package.signer", Finding::note}, {"package.signer.expiry", Finding::warning}},
         "expired"},
        {"expires in 29 days, time-stamped", signed_by("CN=One", now + 29 * day, true), nullptr,
         {{"package.signer", Finding::note}}, "time-stamped"},
        {"renewed under the same subject", one_renewed, &one, {{"package.signer", Finding::note}},
         "CN=One"},
        {"another subject than the previous", two, &one,
         {{"package.signer", Finding::note}, {"package.signer.subject", Finding::error}},
         "the previous release by \"CN=One\""},
        {"unsigned after a signed one", unsigned_program, &one,
         {{"package.signer", Finding::warning}, {"package.signer.subject", Finding::error}},
         "this one is not"},
        {"signed after an unsigned one", one, &unsigned_program,
         {{"package.signer", Finding::note}}, "CN=One"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Finding> found = signer_findings(c.signature, c.previous, now);
        ASSERT_EQ(found.size(), c.expected.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].id, c.expected[i].first);
            EXPECT_EQ(found[i].level, c.expected[i].second);
            EXPECT_EQ(found[i].message.rfind("package: ", 0), 0u) << found[i].message;
        }
        if (!found.empty()) {
            EXPECT_NE(found.back().message.find(c.text), std::string::npos) << found.back().message;
        }
    }
    // Another subject and id for the next settings' package.
    const std::vector<Finding> next = signer_findings(two, &one, now, "new settings: package",
                                                      "next.package");
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[1].id, "next.package.signer.subject");
    EXPECT_EQ(next[1].message.rfind("new settings: package: ", 0), 0u);
}

}  // namespace
