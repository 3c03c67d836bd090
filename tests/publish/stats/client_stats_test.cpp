// The counts the requests make: each host's signal of a download complete
// or cut short, the manifest's answers, and the bounds on what is kept.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "publish/stats/client_stats.h"
#include "publish/stats/stats.h"

namespace {

// Builds a line in the combined format with the request put in as it is, so a test can place
// blanks or control bytes in the target. The time is fixed at noon UTC, which leaves the day as
// the only part that varies.
std::string line(const char* day, const std::string& request, int status, long long bytes) {
    return std::string("198.51.100.1 - - [") + day + ":12:00:00 +0000] \"" + request +
           " HTTP/1.1\" " + std::to_string(status) + " " + std::to_string(bytes) +
           " \"-\" \"updater\"";
}

// One combined line into the counts, as a run of stats reads it.
void add_line(StatsRun& run, const std::string& text, const StatsLimits& limits = {}) {
    // Counted before parsing, so lines is the total that unparsed_lines is a part of.
    ++run.stats.lines;
    LogRecord record;
    if (!parse_combined_line(text, record)) {
        ++run.stats.unparsed_lines;
        return;
    }
    // The record's views point into text, which the caller keeps alive for the whole call;
    // add_request must copy whatever it stores as a key.
    add_request(run.stats, run.urls, limits, record);
}

// The order of the rules matters. A 206 is a range even when the edge reports an error, and a 200
// with an edge error is cut short although its 1350 bytes exceed the 1000 of the file. Only then
// are bytes compared with a size, the release's before the host's: 1000 bytes of a 2000-byte
// package are cut short even if the host calls the object 1000 bytes.
TEST(DownloadOutcome, EachHostsSignal) {
    struct Case {
        const char* name;
        int status;
        long long bytes;
        // -1 in either size means that it is not known. With both unknown, or with no bytes
        // logged, a 200 can be called neither complete nor cut short.
        long long package_size;
        long long object_size;
        bool edge_error;
        Download outcome;
    };
    const Case cases[] = {
        {"every byte", 200, 1000, 1000, -1, false, Download::complete},
        {"fewer bytes", 200, 999, 1000, -1, false, Download::cut_short},
        {"S3's object size, no release files", 200, 1000, -1, 1000, false, Download::complete},
        {"S3's object size, fewer bytes", 200, 400, -1, 1000, false, Download::cut_short},
        {"the release's size wins over the host's", 200, 1000, 2000, 1000, false,
         Download::cut_short},
        {"no size known", 200, 1000, -1, -1, false, Download::unknown},
        {"no bytes logged", 200, -1, 1000, -1, false, Download::unknown},
        {"a range", 206, 500, 1000, -1, false, Download::range},
        {"a range cut", 206, 10, 1000, -1, true, Download::range},
        {"not modified", 304, 0, 1000, -1, false, Download::not_modified},
        {"CloudFront's 000", 0, 0, 1000, -1, true, Download::cut_short},
        {"nginx's 499", 499, 0, 1000, -1, false, Download::cut_short},
        {"CloudFront's Error on a 200", 200, 1350, 1000, -1, true, Download::cut_short},
        {"not found", 404, 153, 1000, -1, false, Download::failed},
        {"a redirect", 302, 0, 1000, -1, false, Download::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the fields the outcome depends on are set; the rest keep their defaults.
        LogRecord record;
        record.status = c.status;
        record.bytes = c.bytes;
        record.object_size = c.object_size;
        record.edge_error = c.edge_error;
        EXPECT_EQ(download_outcome(record, c.package_size), c.outcome);
    }
}

TEST(ClientStats, CountsManifestRequestsDownloadsAndFailuresPerDay) {
    StatsRun run;
    run.urls = release_urls_of("https://example.com/updates/version.json");
    run.urls.releases_given = true;
    // The path is held decoded, so a request for "Acme%201.4.exe" and one with a raw blank both
    // count for this package. Its last value, 1000, is the size that the logged bytes are compared
    // with.
    run.urls.packages.push_back({"/updates/Acme 1.4.exe", "Acme 1.4.exe", "1.4", 1000});
    // Sizes of the manifests that were published. A 200 of any other length, here 5120 bytes,
    // cannot be one of them and is counted as not a manifest.
    run.urls.manifest_sizes = {300, 310};
    for (const std::string& text : {
             line("19/Dec/2026", "GET /updates/version.json", 200, 300),
             line("19/Dec/2026", "GET /updates/version.json", 200, 310),
             line("19/Dec/2026", "GET /updates/version.json", 200, 5120),  // an HTML page
             line("19/Dec/2026", "GET /updates/version.json", 503, 0),
             line("19/Dec/2026", "GET /updates/version.json", 304, 0),
             line("19/Dec/2026", "GET /updates/Acme%201.4.exe", 200, 1000),
             line("19/Dec/2026", "GET /updates/Acme%201.4.exe", 200, 400),
             line("19/Dec/2026", "GET /updates/Acme%201.4.exe", 206, 400),
             line("19/Dec/2026", "GET /updates/Acme%201.4.exe", 404, 150),
             line("20/Dec/2026", "GET /updates/Acme 1.4.exe", 200, 1000),
             // Not the release's: another page, another method.
             line("20/Dec/2026", "GET /index.html", 200, 10),
             line("20/Dec/2026", "HEAD /updates/version.json", 200, 0),
             std::string("not a log line"),
         })
        add_line(run, text);

    const ClientStats& stats = run.stats;
    // The lines have to add up: 13 read, 1 of them unparsed and 2 for something else, which leaves
    // the 10 counted.
    EXPECT_EQ(stats.lines, 13);
    EXPECT_EQ(stats.unparsed_lines, 1);
    EXPECT_EQ(stats.other_requests, 2);
    EXPECT_EQ(stats.counted, 10);
    ASSERT_EQ(stats.days.size(), 2u);
    const DayStats& first = stats.days.at(20261219);
    // Every answer counts as a request, whatever its status: three times 200, one 503 and one 304.
    EXPECT_EQ(first.manifest_requests, 5);
    EXPECT_EQ(first.manifest_statuses.at(200), 3);
    EXPECT_EQ(first.manifest_statuses.at(503), 1);
    EXPECT_EQ(first.manifest_statuses.at(304), 1);
    EXPECT_EQ(first.not_a_manifest, 1);
    // Kept by file name. The 404 for this package is in none of its outcome counts; it appears
    // among the failures instead.
    const PackageCounts& package = first.packages.at("Acme 1.4.exe");
    EXPECT_EQ(package.complete, 1);
    EXPECT_EQ(package.cut_short, 1);
    EXPECT_EQ(package.ranges, 1);
    EXPECT_EQ(package.unknown, 0);
    // A 304 is no failure.
    EXPECT_EQ(first.failures.size(), 2u);
    // Failures are keyed by status and decoded path, so the same path failing with two statuses
    // would make two entries.
    EXPECT_EQ(first.failures.at({503, "/updates/version.json"}), 1);
    EXPECT_EQ(first.failures.at({404, "/updates/Acme 1.4.exe"}), 1);
    EXPECT_EQ(stats.days.at(20261220).packages.at("Acme 1.4.exe").complete, 1);
    // The HEAD request for the manifest that day is one of the other requests, not a manifest
    // request.
    EXPECT_EQ(stats.days.at(20261220).manifest_requests, 0);

    StatsOptions options;
    const std::string text = stats_text(run, options);
    EXPECT_NE(text.find("NOT A MANIFEST  1"), std::string::npos) << text;
    EXPECT_NE(text.find("1 complete, 1 cut short, 1 ranges (206)"), std::string::npos) << text;
    // Parsed rather than searched, which also proves that the document is well formed. The days
    // are in order, so index 0 is 19 December.
    const auto json = nlohmann::json::parse(stats_json(run, options));
    EXPECT_EQ(json["days"][0]["notAManifest"], 1);
    EXPECT_EQ(json["days"][0]["packages"][0]["ranges"], 1);
}

TEST(ClientStats, WithoutReleasesEveryFileBesideTheManifestIsAPackageOfUnknownSize) {
    StatsRun run;
    // With only the manifest's address known, its folder decides: "/updates/1.4.exe" is a package,
    // while "/updates/" has no file name and "/other/1.4.exe" lies elsewhere, which makes the two
    // other requests.
    run.urls = release_urls_of("http://127.0.0.1/updates/version.json");
    add_line(run, line("19/Dec/2026", "GET /updates/1.4.exe", 200, 1000));
    add_line(run, line("19/Dec/2026", "GET /updates/", 200, 1000));
    add_line(run, line("19/Dec/2026", "GET /other/1.4.exe", 200, 1000));
    // Without the published manifests' sizes no answer is called a page.
    add_line(run, line("19/Dec/2026", "GET /updates/version.json", 200, 5120));
    const DayStats& day = run.stats.days.at(20261219);
    ASSERT_EQ(day.packages.size(), 1u);
    // The 1000 bytes were logged, but with no size to compare them with the download stays
    // unknown.
    EXPECT_EQ(day.packages.at("1.4.exe").unknown, 1);
    EXPECT_EQ(day.not_a_manifest, 0);
    EXPECT_EQ(run.stats.other_requests, 2);
    StatsOptions options;
    EXPECT_NE(stats_text(run, options).find("not known"), std::string::npos);
    // A flag of its own in the JSON, so that a reader of the numbers does not take zero complete
    // downloads for a finding.
    EXPECT_FALSE(nlohmann::json::parse(stats_json(run, options))["completenessKnown"].get<bool>());
}

// A log may hold any number of invented paths, so memory is bounded by keeping the first keys and
// adding the rest to one number. Nothing is lost from the totals, only from the detail.
TEST(ClientStats, DistinctKeysAndDaysAreBoundedAndTheRestCountedTogether) {
    StatsRun run;
    run.urls = release_urls_of("http://127.0.0.1/updates/version.json");
    StatsLimits limits;
    limits.max_keys_per_day = 5;
    limits.max_days = 2;
    limits.max_key_bytes = 24;
    // Each round makes one new failure and one new package, 1000 of each on a single day, against
    // room for 5.
    for (int i = 0; i < 1000; ++i) {
        add_line(run, line("19/Dec/2026", "GET /updates/missing-" + std::to_string(i), 404, 150),
                 limits);
        add_line(run, line("19/Dec/2026", "GET /updates/" + std::to_string(i) + ".exe", 200, 1),
                 limits);
    }
    // A path far beyond max_key_bytes. It arrives when the day's failures are full, so it adds one
    // to the rest: 1000 - 5 + 1 = 996.
    add_line(run, line("19/Dec/2026", "GET /updates/" + std::string(10000, 'x'), 404, 1), limits);
    add_line(run, line("20/Dec/2026", "GET /updates/version.json", 200, 1), limits);
    add_line(run, line("21/Dec/2026", "GET /updates/version.json", 200, 1), limits);
    const DayStats& day = run.stats.days.at(20261219);
    EXPECT_EQ(day.failures.size(), 5u);
    EXPECT_EQ(day.other_failures, 1000 - 5 + 1);
    EXPECT_EQ(day.packages.size(), 5u);
    EXPECT_EQ(day.other_packages, 1000 - 5);
    // A stored path may exceed the limit of 24 by three bytes at most, so no key is longer than
    // 27.
    for (const auto& [key, count] : day.failures) EXPECT_LE(key.second.size(), 24u + 3);
    EXPECT_EQ(run.stats.days.size(), 2u);
    // The 19th and the 20th fill the two days, and the request on the 21st is counted here without
    // a day of its own.
    EXPECT_EQ(run.stats.other_days, 1);
    StatsOptions options;
    // The report names the bounds in its sentences, such as "beyond the first 5", so it has to be
    // given the limits that were used for counting.
    options.counting = limits;
    const std::string text = stats_text(run, options);
    EXPECT_NE(text.find("other failures  996 beyond the first 5"), std::string::npos) << text;
    EXPECT_NE(text.find("other packages  995 requests beyond the first 5"), std::string::npos);
    EXPECT_NE(text.find("1 requests fell on days beyond the first 2"), std::string::npos);

    // The keys of all days together are bounded too.
    StatsRun two_days;
    two_days.urls = run.urls;
    // Now the total is the tighter bound. The first day takes 5 of the 7 keys, the second gets the
    // remaining 2, and its other 3 failures are only counted, although the day alone would have
    // room for them.
    limits.max_keys = 7;
    for (const char* date : {"19/Dec/2026", "20/Dec/2026"})
        for (int i = 0; i < 5; ++i)
            add_line(two_days, line(date, "GET /updates/gone-" + std::to_string(i), 404, 1), limits);
    EXPECT_EQ(two_days.stats.days.at(20261219).failures.size(), 5u);
    EXPECT_EQ(two_days.stats.days.at(20261220).failures.size(), 2u);
    EXPECT_EQ(two_days.stats.days.at(20261220).other_failures, 3);
}

TEST(ClientStats, NetworkTextIsPrintedEscaped) {
    StatsRun run;
    run.urls = release_urls_of("http://127.0.0.1/updates/version.json");
    StatsOptions options;
    // The bytes form a terminal's command to set the window title. Printed raw, a requested path
    // could change the screen of whoever reads the report.
    add_line(run, line("19/Dec/2026", "GET /updates/evil\x1b]0;owned\x07.exe", 200, 10));
    const std::string text = stats_text(run, options);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    // The escape byte must still be visible as text, not silently dropped, so that the odd request
    // can be recognized.
    EXPECT_NE(text.find("\\x1B"), std::string::npos) << text;
    // A file name in UTF-8 stays readable.
    add_line(run, line("19/Dec/2026", "GET /updates/Jos%C3%A9.exe", 200, 10));
    EXPECT_NE(stats_text(run, options).find("package Jos\xC3\xA9.exe"), std::string::npos);
    // The JSON document holds only ASCII: a C1 control goes out as \u0085.
    add_line(run, line("19/Dec/2026", "GET /updates/next%C2%85line.exe", 200, 10));
    const std::string json = stats_json(run, options);
    // The cast is needed where char is signed: a byte such as 0xC2 would be negative there, hence
    // below 0x80, and the check would pass for any text.
    EXPECT_TRUE(std::all_of(json.begin(), json.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_NE(json.find("next\\u0085line.exe"), std::string::npos) << json;
}

}  // namespace
