// updater-publish stats: access-log lines, the counts they make, and the
// command over real files (a gzip log and a release folder).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include "publish/stats/access_log.h"
#include "publish/stats/client_stats.h"
#include "publish/cli/publish.h"
#include "temp_dir.h"

namespace {

using test_support::TempDir;

// Each line is parsed by itself. The lines to refuse stay close to valid ones: a status of four
// digits, a negative size, a day and month that do not exist, a request without method and target.
// A size written as "-" is read as 0, and the target is returned as logged, with %20 still in it.
TEST(AccessLogLine, ReadsTheCombinedAndTheCommonFormat) {
    struct Case {
        const char* line;
        bool parsed;
        // The defaults let a refused line be written with just its text and false. These fields
        // are not compared then.
        const char* day = "";
        const char* method = "";
        const char* target = "";
        int status = 0;
        long long bytes = 0;
    };
    const Case cases[] = {
        {R"(203.0.113.7 - - [19/Dec/2026:10:00:01 +0100] "GET /updates/version.json HTTP/1.1" 200 312 "-" "curl/7.88.1")",
         true, "2026-12-19", "GET", "/updates/version.json", 200, 312},
        // Common format: no referer and agent.
        {R"(::1 - alice [01/Jan/2027:00:00:00 -0500] "GET /a%20b.exe HTTP/1.0" 404 -)", true,
         "2027-01-01", "GET", "/a%20b.exe", 404, 0},
        // A quote inside the agent, escaped as the servers write it.
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "HEAD /x HTTP/1.1" 304 0 "-" "say \"hi\"")",
         true, "2026-03-05", "HEAD", "/x", 304, 0},
        // An absolute target (a request through a proxy).
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "GET http://h:8080/u/v.json HTTP/1.1" 200 9 "-" "-")",
         true, "2026-03-05", "GET", "http://h:8080/u/v.json", 200, 9},
        // A TLS hello sent to a plain port, as nginx logs it.
        {"10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] \"\\x16\\x03\\x01\" 400 157 \"-\" \"-\"",
         false},
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "-" 408 0 "-" "-")", false},
        {R"(10.0.0.1 - - [32/Foo/2026:23:59:59 +0000] "GET / HTTP/1.1" 200 1)", false},
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "GET / HTTP/1.1" 2000 1)", false},
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "GET / HTTP/1.1" 200 -5)", false},
        {"", false},
        {"garbage", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto entry = parse_access_log_line(c.line);
        // This has to be an ASSERT: the checks below look into the entry, which a refused line
        // does not have.
        ASSERT_EQ(entry.has_value(), c.parsed);
        if (!c.parsed) continue;
        EXPECT_EQ(entry->day, c.day);
        EXPECT_EQ(entry->method, c.method);
        EXPECT_EQ(entry->target, c.target);
        EXPECT_EQ(entry->status, c.status);
        EXPECT_EQ(entry->bytes, c.bytes);
    }
}

TEST(AccessLogLine, RequestPathOfUrlsAndTargets) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://updates.example.com/acme/version.json", "/acme/version.json"},
        {"http://127.0.0.1:8080/v.json?channel=beta", "/v.json?channel=beta"},
        {"http://host", "/"},
        {"http://host?x", "/?x"},
        {"http://host/a#frag", "/a"},
        {"/already/a/path", "/already/a/path"},
        {"/redirect?to=http://elsewhere/", "/redirect?to=http://elsewhere/"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(request_path(input), expected) << input;
}

// One line in combined format at noon UTC, without a line break: add_log_line takes a bare line,
// and the tests that write files add the breaks they need.
std::string line(const char* day, const std::string& request, int status, long long bytes) {
    return std::string("198.51.100.1 - - [") + day + ":12:00:00 +0000] \"" + request +
           " HTTP/1.1\" " + std::to_string(status) + " " + std::to_string(bytes) +
           " \"-\" \"updater\"";
}

// Feeds ten lines one by one into the same ClientStats and then checks where each was counted. The
// release is described by hand here, so no folder or settings file is involved.
TEST(ClientStats, CountsManifestRequestsDownloadsAndFailuresPerDay) {
    ReleaseUrls urls = release_urls_of("https://example.com/updates/version.json");
    // Says that the packages below come from a release folder and that their sizes can be relied
    // on to tell a complete download from one cut short.
    urls.releases_given = true;
    // The path is given decoded, with a real blank. The requests below write it as %20 and once as
    // it is, and both must match.
    urls.packages.push_back({"/updates/Acme 1.4.exe", "Acme 1.4.exe", "1.4", 1000});
    ClientStats stats;
    for (const std::string& text : {
             line("19/Dec/2026", "GET /updates/version.json", 200, 300),
             line("19/Dec/2026", "GET /updates/version.json", 200, 300),
             line("19/Dec/2026", "GET /updates/version.json", 503, 0),
             line("19/Dec/2026", "GET /updates/Acme%201.4.exe", 200, 1000),
             line("19/Dec/2026", "GET /updates/Acme%201.4.exe", 200, 400),
             line("19/Dec/2026", "GET /updates/Acme%201.4.exe", 404, 150),
             line("20/Dec/2026", "GET /updates/Acme 1.4.exe", 200, 1000),
             // Not the release's: another page, another method.
             line("20/Dec/2026", "GET /index.html", 200, 10),
             line("20/Dec/2026", "HEAD /updates/version.json", 200, 0),
             std::string("not a log line"),
         })
        add_log_line(stats, urls, text);

    // Six lines of the 19th, three of the 20th and the one that is no log line.
    EXPECT_EQ(stats.lines, 10);
    EXPECT_EQ(stats.unparsed_lines, 1);
    // The page outside the release and the HEAD request. A HEAD is not counted as a manifest
    // request even at the manifest's own URL.
    EXPECT_EQ(stats.other_requests, 2);
    ASSERT_EQ(stats.days.size(), 2u);
    const DayStats& first = stats.days.at("2026-12-19");
    // The failed request counts as well: two answered with 200 and one with 503.
    EXPECT_EQ(first.manifest_requests, 3);
    EXPECT_EQ(first.manifest_statuses.at(200), 2);
    EXPECT_EQ(first.manifest_statuses.at(503), 1);
    const PackageCounts& package = first.packages.at("Acme 1.4.exe");
    // Of the three requests for the package, 1000 bytes are complete, 400 are cut short, and the
    // 404 is neither: it appears among the failures alone.
    EXPECT_EQ(package.complete, 1);
    EXPECT_EQ(package.cut_short, 1);
    EXPECT_EQ(package.unknown, 0);
    EXPECT_EQ(first.failures.size(), 2u);
    // Failures are kept by status and decoded path, so the same path with another status would be
    // a separate entry.
    EXPECT_EQ(first.failures.at({503, "/updates/version.json"}), 1);
    EXPECT_EQ(first.failures.at({404, "/updates/Acme 1.4.exe"}), 1);
    // This target was logged with a bare blank, so the request has four words, and the target
    // still has to be read whole.
    EXPECT_EQ(stats.days.at("2026-12-20").packages.at("Acme 1.4.exe").complete, 1);
    EXPECT_EQ(stats.days.at("2026-12-20").manifest_requests, 0);
}

// With no release folder, a file's place beside the manifest is all there is to go by. The three
// requests are for a file there, for the folder itself, which has no file name, and for the same
// name in another folder. The first counts as a package and the other two as other requests.
TEST(ClientStats, WithoutReleasesEveryFileBesideTheManifestIsAPackageOfUnknownSize) {
    const ReleaseUrls urls = release_urls_of("http://127.0.0.1/updates/version.json");
    ClientStats stats;
    add_log_line(stats, urls, line("19/Dec/2026", "GET /updates/1.4.exe", 200, 1000));
    add_log_line(stats, urls, line("19/Dec/2026", "GET /updates/", 200, 1000));
    add_log_line(stats, urls, line("19/Dec/2026", "GET /other/1.4.exe", 200, 1000));
    const DayStats& day = stats.days.at("2026-12-19");
    ASSERT_EQ(day.packages.size(), 1u);
    // The 1000 bytes were sent with a 200, but without a size to compare them with they are
    // neither complete nor cut short.
    EXPECT_EQ(day.packages.at("1.4.exe").unknown, 1);
    EXPECT_EQ(stats.other_requests, 2);
    // Both reports must say so; otherwise a zero for complete downloads would read as a finding.
    EXPECT_NE(stats_text(stats, urls).find("not known"), std::string::npos);
    EXPECT_FALSE(nlohmann::json::parse(stats_json(stats, urls))["completenessKnown"].get<bool>());
}

TEST(ClientStats, NetworkTextIsPrintedEscaped) {
    const ReleaseUrls urls = release_urls_of("http://127.0.0.1/updates/version.json");
    ClientStats stats;
    // The target holds a raw escape sequence, ESC ]0; up to BEL, which many terminals take as an
    // order to change the window title. Printed as it is, a request from the network would act on
    // the terminal of whoever reads the report.
    add_log_line(stats, urls,
                 line("19/Dec/2026", "GET /updates/evil\x1b]0;owned\x07.exe", 200, 10));
    const std::string text = stats_text(stats, urls);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    // The byte is shown as the four characters \x1B, so the reader can still see what was asked
    // for.
    EXPECT_NE(text.find("\\x1B"), std::string::npos) << text;
    // A file name in UTF-8 stays readable.
    add_log_line(stats, urls, line("19/Dec/2026", "GET /updates/Jos%C3%A9.exe", 200, 10));
    // %C3%A9 is decoded to the two bytes of an e with an acute accent, and these go out unescaped:
    // the escaping is for control characters, not for all that lies outside ASCII.
    EXPECT_NE(stats_text(stats, urls).find("package Jos\xC3\xA9.exe"), std::string::npos);
    // The JSON document holds only ASCII: a C1 control goes out as \u0085.
    add_log_line(stats, urls, line("19/Dec/2026", "GET /updates/next%C2%85line.exe", 200, 10));
    const std::string json = stats_json(stats, urls);
    // The cast matters where char is signed: a byte from 0x80 up would be negative there, and so
    // pass as less than 0x80.
    EXPECT_TRUE(std::all_of(json.begin(), json.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_NE(json.find("next\\u0085line.exe"), std::string::npos) << json;
}

// Compresses each member with a stream of its own and writes the results one after the other as
// one file. A failing ASSERT leaves this function only; the calling test goes on and may find no
// file.
void write_gzip(const std::string& path, const std::vector<std::string>& members) {
    // Two members in one file, as logrotate's delaycompress can leave them.
    std::string bytes;
    for (const std::string& member : members) {
        // A new stream for each member gives each its own header and trailer, which a reader has
        // to cross to reach the next.
        z_stream stream{};
        ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
                  Z_OK);
        // Room for the worst case plus the longer gzip wrapper, so that the single call below can
        // finish the member.
        std::string out(compressBound(static_cast<uLong>(member.size())) + 64, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
        stream.avail_in = static_cast<uInt>(member.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        bytes += out;
    }
    // Binary mode keeps Windows from turning each byte 0x0A of the compressed data into two. The
    // unnamed stream closes at the end of the statement, so the file is complete when the test
    // reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(StatsCommand, ReadsGzipAndPlainLogsWithTheReleaseSizes) {
    TempDir dir;
    // The path in versionUrl, /updates/version.json, is what the logged requests are compared
    // with; the host does not appear in the log lines.
    const std::string config = dir.write(
        "updater.cfg",
        R"({"appName":"Acme","currentVersion":"current.json","patchVersion":"patch.json",)"
        R"("tmpPatch":"tmp.exe","patch":"patch.exe","app":"acme.exe","versionsDir":"versions\\",)"
        R"("versionUrl":"https://example.com/updates/version.json","publicKey":"-"})");
    std::filesystem::create_directories(dir.path() / "releases" / "1.4");
    dir.write("releases/1.4/version.json",
              R"({"version":"1.4","fullPackageUrl":"https://example.com/updates/Acme%201.4.exe",)"
              R"("fullPackageSignature":"c2ln"})");
    // The length is what counts: 1000 bytes logged for this file are a complete download, 999 are
    // not.
    dir.write("releases/1.4/Acme 1.4.exe", std::string(1000, 'p'));

    write_gzip(dir.file("access.log.1.gz"),
               {line("18/Dec/2026", "GET /updates/version.json", 200, 300) + "\n",
                line("18/Dec/2026", "GET /updates/Acme%201.4.exe", 200, 1000) + "\n"});
    // The first line ends in \r\n and the last has no break at all. Both must be read like any
    // other line.
    dir.write("access.log", line("19/Dec/2026", "GET /updates/Acme%201.4.exe", 200, 999) + "\r\n" +
                                line("19/Dec/2026", "GET /updates/version.json", 304, 0));

    StatsOptions options;
    options.config = config;
    options.releases = dir.file("releases");
    options.logs = {dir.file("access.log.1.gz"), dir.file("access.log")};
    options.json = true;
    std::ostringstream out, err;
    ASSERT_EQ(run_stats(options, out, err), exit_ok) << err.str();
    const auto report = nlohmann::json::parse(out.str());
    EXPECT_TRUE(report["completenessKnown"].get<bool>());
    // Two lines from the gzip log, one in each member, and two from the plain one.
    EXPECT_EQ(report["lines"], 4);
    ASSERT_EQ(report["days"].size(), 2u);
    const auto& first = report["days"][0];
    EXPECT_EQ(first["day"], "2026-12-18");
    EXPECT_EQ(first["manifestRequests"], 1);
    EXPECT_EQ(first["packages"][0]["file"], "Acme 1.4.exe");
    EXPECT_EQ(first["packages"][0]["version"], "1.4");
    EXPECT_EQ(first["packages"][0]["size"], 1000);
    EXPECT_EQ(first["packages"][0]["complete"], 1);
    const auto& second = report["days"][1];
    EXPECT_EQ(second["packages"][0]["cutShort"], 1);
    EXPECT_EQ(second["manifestStatuses"]["304"], 1);
    EXPECT_EQ(second["failures"][0]["status"], 304);

    // The text report says the same for people; the command line as the
    // table reads it gives the same options.
    std::ostringstream text;
    // The same files and folders given as command-line arguments, this time without asking for
    // JSON.
    ASSERT_EQ(run_publish({"stats", "--config", config, "--releases", dir.file("releases"),
                           dir.file("access.log.1.gz"), dir.file("access.log")},
                          text, err),
              exit_ok)
        << err.str();
    EXPECT_NE(text.str().find("package Acme 1.4.exe (1.4)  1 complete, 0 cut short"),
              std::string::npos)
        << text.str();
}

TEST(StatsCommand, FailsOnAMissingLogOrABrokenGzipAndOnSettingsTheUpdaterRefuses) {
    TempDir dir;
    const std::string config = dir.write(
        "updater.cfg",
        R"({"appName":"Acme","currentVersion":"c","patchVersion":"p","tmpPatch":"t","patch":"x",)"
        R"("app":"a","versionsDir":"v\\","versionUrl":"http://h/v.json","publicKey":"-"})");
    // The length is given because the literal contains zero bytes: without it the string would end
    // at the first one, after three bytes. The twelve are a full gzip header of ten and two bytes
    // of data, so the file is recognised as gzip and then ends too soon.
    dir.write("cut.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c", 12));
    // The options are filled in by position: settings file, release folder, logs, JSON. Each case
    // has one thing wrong and names a piece of the message that belongs to it.
    const std::vector<std::pair<StatsOptions, std::string>> cases = {
        {{config, "", {dir.file("missing.log")}, false}, "cannot open"},
        {{config, "", {dir.file("cut.gz")}, false}, "gzip"},
        {{dir.file("missing.cfg"), "", {}, false}, "would not load"},
        {{config, dir.file("no-such-folder"), {}, false}, "cannot list"},
    };
    for (const auto& [options, message] : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(run_stats(options, out, err), exit_failure) << message;
        // The exit code is the same for all four, so the message is what proves that a case failed
        // for its own reason.
        EXPECT_NE(err.str().find(message), std::string::npos) << err.str();
    }
}

}  // namespace
