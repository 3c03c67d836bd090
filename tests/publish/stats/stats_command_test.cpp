// stats over real files: a small log of each format, logs of several
// formats in one run, and hostile logs read within their bounds.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "publish/cli/publish.h"
#include "publish/commands/cmd_stats.h"
#include "publish/stats/log_file.h"
#include "publish/stats/stats.h"
#include "settings_file.h"
#include "temp_dir.h"

namespace {

using test_support::TempDir;

// STATS_FIXTURES is a macro that has to be defined when this file is compiled. It carries no
// trailing slash, since the tests add "/" and the file name themselves.
const std::string fixtures = STATS_FIXTURES;

// Packs text into one complete gzip member with a single deflate call. Since each result has its
// own header and trailer, two results can simply be joined to make a file of two members. The
// checks are EXPECT because ASSERT needs a function that returns void.
std::string gzip_of(const std::string& text, int level = 6) {
    z_stream stream{};
    // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of its own
    // zlib wrapper.
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // compressBound allows for the zlib wrapper, and gzip's is longer. The 64 spare bytes let one
    // call with Z_FINISH reach Z_STREAM_END without a loop.
    std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case. Without the cut to total_out, the unused zero bytes
    // would follow the member into the file.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Builds one line in combined format, with its line break, at noon UTC of the day given. The
// request holds method and target, so "GET /updates/version.json" becomes "GET
// /updates/version.json HTTP/1.1" between the quotes. Nothing is checked here, which lets a test
// pass in dates that do not exist.
std::string line(const char* day, const std::string& request, int status, long long bytes) {
    return std::string("198.51.100.1 - - [") + day + ":12:00:00 +0000] \"" + request +
           " HTTP/1.1\" " + std::to_string(status) + " " + std::to_string(bytes) +
           " \"-\" \"updater\"\n";
}

// A release channel as the fixtures know it: the manifest of 109 bytes, the
// package "Acme 1.4.exe" of 1000.
struct Channel {
    // The settings, the releases and the logs a test writes all go into this folder, and the paths
    // in config and options() point into it.
    TempDir dir;
    std::string config;
    // Writes the settings and one release, 1.4, whose manifest and package lie under the names and
    // sizes the logs speak of. The sizes on disk decide the counts: a logged download of 999 bytes
    // is cut short because the file here has 1000.
    Channel() {
        config = dir.write("updater.cfg",
                           test_support::settings_document(
                               {{"versionUrl", "https://example.com/updates/version.json"}}));
        std::filesystem::create_directories(dir.path() / "releases" / "1.4");
        // The URL writes the blank in the package's name as %20, while the file in the folder has
        // a real blank. The two have to be matched in decoded form.
        const std::string manifest =
            R"({"version":"1.4","fullPackageUrl":"https://example.com/updates/Acme%201.4.exe",)"
            R"("fullPackageSignature":"c2ln"})";
        // The tests log 109 bytes for a manifest sent whole. An edit to the text above fails here,
        // where the cause is plain, and not in some count further on.
        EXPECT_EQ(manifest.size(), 109u);
        dir.write("releases/1.4/version.json", manifest);
        dir.write("releases/1.4/Acme 1.4.exe", std::string(1000, 'p'));
    }
    // Options for a run over the given logs, with JSON output so that run_json can parse it. The
    // reading and counting bounds keep their defaults; a test that needs small ones sets them in
    // the copy it gets. The list may be empty, which by itself is no error.
    StatsOptions options(const std::vector<std::string>& logs) const {
        StatsOptions options;
        options.config = config;
        options.releases = dir.file("releases");
        options.logs = logs;
        options.json = true;
        return options;
    }
};

// Runs the command in this process and returns its parsed report. The report is parsed even where
// a failing exit is expected, because a log that cannot be read still leaves a report of the
// others. It does not suit runs that fail before printing: parse throws on empty output.
nlohmann::json run_json(const StatsOptions& options, int expected_exit, std::string* errors = nullptr) {
    std::ostringstream out, err;
    EXPECT_EQ(run_stats(options, out, err), expected_exit) << err.str();
    if (errors != nullptr) *errors = err.str();
    return nlohmann::json::parse(out.str());
}

TEST(StatsFormats, ASmallLogOfEachFormat) {
    struct Case {
        const char* file;
        const char* format;
        // Nine requests make nine lines. CloudFront has twelve: the extra 000 and two header
        // lines. The CSV has ten because of its row of column names.
        int lines;
        int cut_short;  // CloudFront's log adds a 000
    };
    // Each fixture holds the same requests of 19 December 2026 in its
    // host's words: the manifest as published, an HTML page of 5120 bytes
    // answered at its URL, a 304, the package complete, cut short and as a
    // range, a 404 for 1.3's package, another page, and one damaged line.
    const Case cases[] = {
        {"combined.log", "nginx/Apache combined", 9, 1},
        {"s3.log", "Amazon S3 server access", 9, 1},
        {"cloudfront.log", "CloudFront standard (W3C)", 12, 2},
        {"cloudflare.jsonl", "Cloudflare Logpush (JSON lines)", 9, 1},
        {"gcs.csv", "Google Cloud Storage usage (CSV)", 10, 1},
    };
    const Channel channel;
    for (const Case& c : cases) {
        // All formats share the checks below, so the trace tells which fixture failed. A failing
        // ASSERT leaves the whole test, and the formats after it are then not tried.
        SCOPED_TRACE(c.file);
        // The damaged line is counted as unparsed and does not make the run fail.
        const auto report = run_json(channel.options({fixtures + "/" + c.file}), exit_ok);
        ASSERT_EQ(report["logs"].size(), 1u);
        EXPECT_EQ(report["logs"][0]["format"], c.format);
        EXPECT_EQ(report["lines"], c.lines);
        EXPECT_EQ(report["unparsedLines"], 1);
        EXPECT_EQ(report["otherRequests"], 1);
        // Every line is one of these.
        EXPECT_EQ(report["lines"].get<int>(),
                  report["countedRequests"].get<int>() + report["otherRequests"].get<int>() +
                      report["unparsedLines"].get<int>() + report["headerLines"].get<int>() +
                      report["overlongLines"].get<int>() + report["otherDays"].get<int>());
        ASSERT_EQ(report["days"].size(), 1u);
        const auto& day = report["days"][0];
        EXPECT_EQ(day["day"], "2026-12-19");
        // The three are the published manifest, the HTML page answered at its URL and the 304. The
        // page counts as a manifest request too.
        EXPECT_EQ(day["manifestRequests"], 3);
        // The published manifest and the HTML page, both answered with 200.
        EXPECT_EQ(day["manifestStatuses"]["200"], 2);
        EXPECT_EQ(day["manifestStatuses"]["304"], 1);
        // The page again, told apart by its 5120 bytes where the manifest has 109. It is counted
        // here in addition to the requests above, not taken out of them.
        EXPECT_EQ(day["notAManifest"], 1);
        ASSERT_EQ(day["packages"].size(), 1u);
        const auto& package = day["packages"][0];
        EXPECT_EQ(package["file"], "Acme 1.4.exe");
        EXPECT_EQ(package["complete"], 1);
        EXPECT_EQ(package["cutShort"], c.cut_short);
        EXPECT_EQ(package["ranges"], 1);
        ASSERT_EQ(day["failures"].size(), 1u) << day;
        EXPECT_EQ(day["failures"][0]["status"], 404);
        // Release 1.3 is not in the folder, yet its 404 is listed as a failure of the channel and
        // not put among the other requests.
        EXPECT_EQ(day["failures"][0]["path"], "/updates/Acme 1.3.exe");
    }
    // All five in one run, one of them compressed: the counts add up.
    TempDir dir;
    // The same bytes as the plain fixture, so compression is the one thing that differs and the
    // counts must not change.
    const std::string gz = dir.write("combined.log.gz", gzip_of(test_support::read_file(fixtures + "/combined.log")));
    const auto all = run_json(channel.options({gz, fixtures + "/s3.log", fixtures + "/cloudfront.log",
                                               fixtures + "/cloudflare.jsonl", fixtures + "/gcs.csv"}),
                              exit_ok);
    EXPECT_EQ(all["logs"][0]["gzip"], true);
    // Five logs with three manifest requests each, all merged into the one day.
    EXPECT_EQ(all["days"][0]["manifestRequests"], 15);
    // One from each of four logs and two from CloudFront's: 1 + 1 + 2 + 1 + 1 = 6.
    EXPECT_EQ(all["days"][0]["packages"][0]["cutShort"], 6);
}

// Three files without a single log line: one longer than the reader looks at to find a format, one
// that ends before that, and an empty one. The first two are errors, the third is not.
TEST(StatsFormats, ALogInNoFormatIsAnErrorNotAReportOfZero) {
    const Channel channel;
    std::string lines;
    // The file must have at least detection_lines lines, or the check of the line count below
    // could not hold.
    for (int i = 0; i < 100; ++i) lines += "this is no access log line " + std::to_string(i) + "\n";
    const std::string text = channel.dir.write("notes.txt", lines);
    const std::string short_text = channel.dir.write("short.txt", "one line\n");
    const std::string empty = channel.dir.write("empty.log", "");
    std::string errors;
    // The exit code reports the failure, but the report is still printed and has an entry for each
    // log, in the order given.
    const auto report = run_json(channel.options({text, short_text, empty}), exit_failure, &errors);
    EXPECT_NE(errors.find("notes.txt is in none of the formats"), std::string::npos) << errors;
    EXPECT_NE(errors.find("short.txt is in none of the formats"), std::string::npos) << errors;
    EXPECT_EQ(report["logs"][0]["lines"], LogReader::detection_lines) << "the rest is not read";
    EXPECT_TRUE(report["logs"][2]["error"].is_null()) << "an empty log is no error";
}

TEST(StatsCommand, ReadsGzipAndPlainLogsWithTheReleaseSizes) {
    const Channel channel;
    // Two members in one file, as logrotate's delaycompress can leave them.
    channel.dir.write("access.log.1.gz",
                      gzip_of(line("18/Dec/2026", "GET /updates/version.json", 200, 109)) +
                          gzip_of(line("18/Dec/2026", "GET /updates/Acme%201.4.exe", 200, 1000)));
    // line() already ends in a break, so the added "\r\n" makes an empty line of its own. It is
    // counted among the lines and as a header line.
    channel.dir.write("access.log",
                      line("19/Dec/2026", "GET /updates/Acme%201.4.exe", 200, 999) + "\r\n" +
                          line("19/Dec/2026", "GET /updates/version.json", 304, 0));
    const auto report = run_json(
        channel.options({channel.dir.file("access.log.1.gz"), channel.dir.file("access.log")}),
        exit_ok);
    EXPECT_TRUE(report["completenessKnown"].get<bool>());
    // Two lines from the two gzip members, then the package, the empty line and the 304 from the
    // plain log.
    EXPECT_EQ(report["lines"], 5);
    EXPECT_EQ(report["headerLines"], 1);
    ASSERT_EQ(report["days"].size(), 2u);
    const auto& first = report["days"][0];
    EXPECT_EQ(first["day"], "2026-12-18");
    EXPECT_EQ(first["manifestRequests"], 1);
    // The 109 bytes logged are the size of the manifest in the release folder, so the answer
    // passes for the manifest.
    EXPECT_EQ(first["notAManifest"], 0);
    EXPECT_EQ(first["packages"][0]["file"], "Acme 1.4.exe");
    EXPECT_EQ(first["packages"][0]["version"], "1.4");
    // The size is that of the file in the release folder, not a number from the log.
    EXPECT_EQ(first["packages"][0]["size"], 1000);
    EXPECT_EQ(first["packages"][0]["complete"], 1);
    const auto& second = report["days"][1];
    // 999 bytes of 1000: a single missing byte is enough.
    EXPECT_EQ(second["packages"][0]["cutShort"], 1);
    EXPECT_EQ(second["manifestStatuses"]["304"], 1);
    // A 304 is no failure (it used to be listed as one).
    EXPECT_EQ(second["failures"].size(), 0u);

    // The text report says the same for people, and names the format; the
    // command line as the table reads it gives the same options.
    std::ostringstream text, err;
    // The arguments start at the command's name, without the program's. There is no option for
    // JSON, so the text report comes out.
    ASSERT_EQ(run_publish({"stats", "--config", channel.config, "--releases",
                           channel.dir.file("releases"), channel.dir.file("access.log.1.gz"),
                           channel.dir.file("access.log")},
                          text, err),
              exit_ok)
        << err.str();
    EXPECT_NE(text.str().find("package Acme 1.4.exe (1.4)  1 complete, 0 cut short"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("access.log.1.gz: nginx/Apache combined, gzip, 2 lines"),
              std::string::npos)
        << text.str();
}

// Each case takes options that work and breaks one of them, in a lambda called on the spot. A run
// without logs succeeds when nothing is broken, so the failure can only come from the changed
// option.
TEST(StatsCommand, FailsOnSettingsTheUpdaterRefusesAndOnAFolderOfReleasesNotThere) {
    const Channel channel;
    const std::vector<std::pair<StatsOptions, std::string>> cases = {
        {[&] { auto o = channel.options({}); o.config = channel.dir.file("missing.cfg"); return o; }(),
         "would not load"},
        {[&] { auto o = channel.options({}); o.releases = channel.dir.file("none"); return o; }(),
         "cannot list"},
    };
    for (const auto& [options, message] : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(run_stats(options, out, err), exit_failure) << message;
        EXPECT_NE(err.str().find(message), std::string::npos) << err.str();
        // These failures come before any counting, and nothing is printed that could be taken for
        // a report of zero.
        EXPECT_EQ(out.str(), "");
    }
}

// A folder's name in a warning cannot show reordered on the terminal (a
// right-to-left override; Windows names hold no control characters).
TEST(StatsCommand, WarningsNamingFoldersAreEscaped) {
    const Channel channel;
    // The literal is split before "exe" because a hex escape takes in every hex digit after it,
    // and the "e" would become part of \xAE. The folder stays empty, and its missing manifest is
    // what brings up the warning.
    std::filesystem::create_directories(channel.dir.path() / "releases" /
                                        std::filesystem::u8path("1.5\xE2\x80\xAE" "exe"));
    std::ostringstream out, err;
    // A folder that is no release is worth a warning and leaves the exit code at success.
    EXPECT_EQ(run_stats(channel.options({}), out, err), exit_ok) << err.str();
    EXPECT_NE(err.str().find("1.5\\u{202E}exe"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("is not a manifest the updater reads"), std::string::npos) << err.str();
    // Finding the escaped form does not prove the raw bytes are gone, so their absence is checked
    // as well.
    EXPECT_EQ(err.str().find("\xE2\x80\xAE"), std::string::npos) << err.str();
}

// Each hostile log is read within its bound: the bounds are set small here,
// and what the reader held or kept is asserted, not how long it took.
TEST(StatsHostileLogs, ALineLongerThanTheBoundIsCountedAndNeverHeldWhole) {
    const Channel channel;
    const std::string good = line("19/Dec/2026", "GET /updates/version.json", 200, 109);
    // Four lines: a good one, one of 8 MiB, a good one again and 5000 bytes that end with the
    // file. The 8 MiB line is a well-formed request, so its length is the only reason to leave it
    // out.
    const std::string path = channel.dir.write(
        "long.log", good + "1.2.3.4 - - [19/Dec/2026:12:00:00 +0000] \"GET /" +
                        std::string(8 * 1024 * 1024, 'a') + " HTTP/1.1\" 200 1\n" + good +
                        std::string(5000, 'b'));  // and a long last line without a break
    StatsOptions options = channel.options({path});
    options.reading.max_line_bytes = 4096;
    const auto report = run_json(options, exit_ok);
    EXPECT_EQ(report["overlongLines"], 2);
    EXPECT_EQ(report["lines"], 4);
    // The good line after the 8 MiB one is counted, so reading picks up again at the next line
    // break.
    EXPECT_EQ(report["days"][0]["manifestRequests"], 2);

    // Reads the file a second time without the command, to get at the peak the reader measured and
    // to see each line handed on.
    LogReadResult read = read_log_file(path, options.reading, [](std::string_view text) {
        EXPECT_LE(text.size(), 4096u);
        return true;
    });
    // One byte more than the bound is enough to show that a line is too long, so no more than that
    // has to be held.
    EXPECT_LE(read.peak_line_bytes, 4096u + 1);
    EXPECT_EQ(read.overlong_lines, 2);
}

TEST(StatsHostileLogs, AGzipOfZerosStopsAtItsRatio) {
    const Channel channel;
    // 64 MiB of zeros in about 64 KiB.
    const std::string bomb = channel.dir.write("zeros.gz", gzip_of(std::string(64 << 20, '\0'), 9));
    const std::string good = channel.dir.write(
        "good.log", line("19/Dec/2026", "GET /updates/version.json", 200, 109));
    StatsOptions options = channel.options({bomb, good});
    // Zeros pack at about 1000 to 1, far over this limit, while the allowance on the next line
    // adds 1 MiB to what the ratio permits.
    options.reading.max_gzip_ratio = 50;
    options.reading.gzip_allowance_bytes = 1 << 20;
    std::string errors;
    const auto report = run_json(options, exit_failure, &errors);
    EXPECT_NE(errors.find("zeros.gz decompresses to more than 50 times its size"),
              std::string::npos)
        << errors;
    EXPECT_EQ(report["days"][0]["manifestRequests"], 1) << "the other log is still counted";

    std::uint64_t seen = 0;
    const LogReadResult read = read_log_file(bomb, options.reading, [&](std::string_view text) {
        seen += text.size();
        return true;
    });
    // Stopped within one buffer of the bound: the input read so far times the ratio.
    const auto size = std::filesystem::file_size(bomb);
    // With a file of about 64 KiB this comes to 3200 + 1024 + 256 = 4480 KiB, against the 65536
    // KiB that the whole file would give.
    EXPECT_LE(read.bytes, size * 50 + (1 << 20) + 256 * 1024);
    EXPECT_LE(read.peak_line_bytes, options.reading.max_line_bytes + 1);
    // The zeros contain no line break, so no line is ever completed and the handler is not given
    // anything.
    EXPECT_EQ(seen, 0u);
}

TEST(StatsHostileLogs, ManyDistinctPathsAreBoundedPerDay) {
    const Channel channel;
    std::string text;
    // The number in each path makes it a key of its own, so without a bound the day would hold
    // 20000 entries.
    for (int i = 0; i < 20000; ++i)
        text += line("19/Dec/2026", "GET /updates/probe-" + std::to_string(i) + ".php", 404, 150);
    StatsOptions options = channel.options({channel.dir.write("404.log", text)});
    options.counting.max_keys_per_day = 10;
    const auto report = run_json(options, exit_ok);
    EXPECT_EQ(report["days"][0]["failures"].size(), 10u);
    // Ten paths are listed by name and the other 19990 are summed here, so no request drops out of
    // the total.
    EXPECT_EQ(report["days"][0]["otherFailures"], 20000 - 10);
    options.json = false;
    std::ostringstream out, err;
    ASSERT_EQ(run_stats(options, out, err), exit_ok);
    EXPECT_LT(out.str().size(), 4096u) << "the report stays small too";
}

TEST(StatsHostileLogs, ImpossibleDatesAreUnparsed) {
    const Channel channel;
    std::string text = line("19/Dec/2026", "GET /updates/version.json", 200, 109);
    // Each line differs from the good one in its date alone. 2025 is not a leap year, February and
    // June have no 31st, and no month has a day 0 or 99.
    for (const char* day : {"00/Jan/0000", "31/Feb/2026", "29/Feb/2025", "31/Jun/2026", "99/Dec/2026"})
        text += line(day, "GET /updates/version.json", 200, 109);
    const auto report = run_json(channel.options({channel.dir.write("dates.log", text)}), exit_ok);
    EXPECT_EQ(report["unparsedLines"], 5);
    // One day only: no bad date made an entry of its own or was carried over, as 31 February could
    // be to 3 March.
    ASSERT_EQ(report["days"].size(), 1u);
    EXPECT_EQ(report["days"][0]["manifestRequests"], 1);
}

TEST(StatsHostileLogs, ATruncatedOrDamagedGzipIsReportedAndTheOtherLogsCounted) {
    const Channel channel;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += line("18/Dec/2026", "GET /updates/version.json", 200, 109);
    const std::string whole = gzip_of(text);
    const std::string cut = channel.dir.write("cut.gz", whole.substr(0, whole.size() / 2));
    std::string damaged_bytes = whole;
    // Changes two bytes in the middle and leaves the gzip header whole. Decompression may fail
    // right there or only at the checksum in the trailer, so the check below asks for the file's
    // name and not for a certain message.
    damaged_bytes[whole.size() / 2] ^= 0x55;
    damaged_bytes[whole.size() / 2 + 1] ^= 0x55;
    const std::string damaged = channel.dir.write("damaged.gz", damaged_bytes);
    const std::string good = channel.dir.write(
        "good.log", line("19/Dec/2026", "GET /updates/version.json", 200, 109));
    const std::string missing = channel.dir.file("missing.log");
    std::string errors;
    // The good log stands between the broken ones, which shows that reading goes on after a
    // failure.
    const auto report = run_json(channel.options({cut, good, damaged, missing}), exit_failure, &errors);
    EXPECT_NE(errors.find("cut.gz ends inside its gzip data"), std::string::npos) << errors;
    EXPECT_NE(errors.find("damaged.gz"), std::string::npos) << errors;
    EXPECT_NE(errors.find("cannot open the log"), std::string::npos) << errors;
    ASSERT_EQ(report["logs"].size(), 4u);
    EXPECT_TRUE(report["logs"][1]["error"].is_null());
    // The lines before the cut are counted; the good log's day is there.
    const auto& days = report["days"];
    ASSERT_EQ(days.size(), 2u);
    // How many lines come out of half the file depends on how zlib laid out its blocks, so the
    // limit is set low. The damaged log has the same day and may add to the count.
    EXPECT_GT(days[0]["manifestRequests"].get<int>(), 500);
    EXPECT_EQ(days[1]["manifestRequests"], 1);
}

TEST(LogFile, LinesSplitTheSameWhateverTheBuffers) {
    // Pieces of every size across line breaks, \r\n, an empty line, a long
    // line and a last line without a break.
    const std::string text = "a\r\nbb\n\nccc" + std::string(20, 'x') + "\nd\re\nlast";
    // From one byte at a time up to the whole text in one call, so every line break, and the pair
    // \r\n, is split at some size.
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
        SCOPED_TRACE(piece);
        std::vector<std::string> lines;
        const LineHandler keep = [&](std::string_view line) {
            // The line is copied because the view need not stay valid once the handler has
            // returned.
            lines.emplace_back(line);
            return true;
        };
        // With a bound of 8, the line of three c and twenty x, 23 bytes, is the one too long.
        LineSplitter splitter(8, keep);
        for (std::size_t at = 0; at < text.size(); at += piece)
            splitter.feed(text.data() + at, std::min(piece, text.size() - at));
        // The last line has no break, so feed() cannot know that it is complete. Without this call
        // "last" would be missing.
        splitter.finish();
        // The \r before a \n is dropped, the one inside "d\re" stays, and the empty line is handed
        // on as a line.
        EXPECT_EQ(lines, (std::vector<std::string>{"a", "bb", "", "d\re", "last"}));
        EXPECT_EQ(splitter.overlong_lines(), 1);
        EXPECT_LE(splitter.peak_held(), 9u);
    }
}

}  // namespace
