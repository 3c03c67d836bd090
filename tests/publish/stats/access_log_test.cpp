// The access-log readers, one line at a time: each format, impossible dates,
// and how a file's first lines decide its format.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/stats/access_log.h"

namespace {

// One line in, one record out, or a refusal. The day comes back as the number yyyymmdd, so
// 19/Dec/2026 is 20261219. A "-" for the bytes reads as 0, and the target keeps its percent
// escapes for later stages to decode. Numbers are held to their range: a status of four digits, a
// negative byte count and one too large for 64 bits each refuse the whole line.
TEST(AccessLogLine, ReadsTheCombinedAndTheCommonFormat) {
    struct Case {
        const char* line;
        bool parsed;
        // The defaults let a refused row consist of its line and false; they are not compared for
        // such rows.
        int day = 0;
        const char* method = "";
        const char* target = "";
        int status = 0;
        long long bytes = 0;
    };
    const Case cases[] = {
        {R"(203.0.113.7 - - [19/Dec/2026:10:00:01 +0100] "GET /updates/version.json HTTP/1.1" 200 312 "-" "curl/7.88.1")",
         true, 20261219, "GET", "/updates/version.json", 200, 312},
        // Common format: no referer and agent.
        {R"(::1 - alice [01/Jan/2027:00:00:00 -0500] "GET /a%20b.exe HTTP/1.0" 404 -)", true,
         20270101, "GET", "/a%20b.exe", 404, 0},
        // A quote inside the agent, escaped as the servers write it.
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "HEAD /x HTTP/1.1" 304 0 "-" "say \"hi\"")",
         true, 20260305, "HEAD", "/x", 304, 0},
        // An absolute target (a request through a proxy).
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "GET http://h:8080/u/v.json HTTP/1.1" 200 9 "-" "-")",
         true, 20260305, "GET", "http://h:8080/u/v.json", 200, 9},
        // The leap day of a leap year, and nginx's 499 (the client closed first).
        {R"(10.0.0.1 - - [29/Feb/2024:00:00:00 +0000] "GET /p HTTP/1.1" 499 0)", true, 20240229,
         "GET", "/p", 499, 0},
        // A TLS hello sent to a plain port, as nginx logs it.
        {"10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] \"\\x16\\x03\\x01\" 400 157 \"-\" \"-\"",
         false},
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "-" 408 0 "-" "-")", false},
        {R"(10.0.0.1 - - [32/Foo/2026:23:59:59 +0000] "GET / HTTP/1.1" 200 1)", false},
        // Impossible days and times.
        {R"(10.0.0.1 - - [00/Jan/0000:00:00:00 +0000] "GET / HTTP/1.1" 200 1)", false},
        {R"(10.0.0.1 - - [31/Feb/2026:00:00:00 +0000] "GET / HTTP/1.1" 200 1)", false},
        {R"(10.0.0.1 - - [29/Feb/2100:00:00:00 +0000] "GET / HTTP/1.1" 200 1)", false},
        {R"(10.0.0.1 - - [31/Apr/2026:00:00:00 +0000] "GET / HTTP/1.1" 200 1)", false},
        {R"(10.0.0.1 - - [01/Jan/2026:24:00:00 +0000] "GET / HTTP/1.1" 200 1)", false},
        {R"(10.0.0.1 - - [01/Jan/2026:23:61:00 +0000] "GET / HTTP/1.1" 200 1)", false},
        {R"(10.0.0.1 - - [01/Jan/2026] "GET / HTTP/1.1" 200 1)", false},
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "GET / HTTP/1.1" 2000 1)", false},
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "GET / HTTP/1.1" 200 -5)", false},
        {R"(10.0.0.1 - - [05/Mar/2026:23:59:59 +0000] "GET / HTTP/1.1" 200 99999999999999999999)",
         false},
        {"", false},
        {"garbage", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new record for each row, so that no field left by an earlier line can satisfy a check.
        LogRecord record;
        ASSERT_EQ(parse_combined_line(c.line, record), c.parsed);
        // After a refusal the record's contents are not looked at: callers may use them only when
        // the parser returned true.
        if (!c.parsed) continue;
        EXPECT_EQ(record.day, c.day);
        EXPECT_EQ(record.method, c.method);
        EXPECT_EQ(record.target, c.target);
        EXPECT_EQ(record.status, c.status);
        EXPECT_EQ(record.bytes, c.bytes);
    }
}

// An S3 line gives two sizes, the bytes sent and the size of the stored object. Together they show
// a download cut short, here 400 of 1000, even when nothing else tells how large the file is.
TEST(AccessLogLine, ReadsS3ServerAccessLinesWithTheObjectSize) {
    // Everything up to the request, which the lines below share; what they vary begins at the
    // status.
    const std::string head =
        "79a59df9 acme [06/Feb/2026:00:00:38 +0000] 192.0.2.3 - 3E57427F REST.GET.OBJECT "
        "updates/a.exe \"GET /updates/a.exe HTTP/1.1\" ";
    LogRecord record;
    // The record's views point into the line: it outlives them.
    const std::string first = head + "200 - 400 1000 7 - \"-\" \"updater\" - - SigV4";
    ASSERT_TRUE(parse_s3_line(first, record));
    EXPECT_EQ(record.day, 20260206);
    EXPECT_EQ(record.target, "/updates/a.exe");
    // The two sizes differ on purpose: reading neighbouring columns in the wrong order would show
    // at once.
    EXPECT_EQ(record.bytes, 400);
    EXPECT_EQ(record.object_size, 1000);
    // This line is a temporary that is gone after the statement, so only a number may be read from
    // the record afterwards, not the target, which would point into freed text.
    ASSERT_TRUE(parse_s3_line(head + "404 NoSuchKey 243 - 7 - \"-\" \"u\"", record));
    // S3 writes "-" where it has no object size, and that becomes -1. Zero would be wrong, since
    // an empty object really has that size.
    EXPECT_EQ(record.object_size, -1);
    // A word where a number belongs refuses the line instead of counting as a missing value.
    EXPECT_FALSE(parse_s3_line(head + "200 - 400 x1000 7", record));
    // The line ends before its status, so there is nothing to count.
    EXPECT_FALSE(parse_s3_line(head, record));
    // A combined line is not an S3 line: its stamp is one field later.
    EXPECT_FALSE(parse_s3_line(R"(1.2.3.4 - - [06/Feb/2026:00:00:38 +0000] "GET / HTTP/1.1" 200 1)",
                               record));
}

TEST(AccessLogLine, ReadsCloudFrontLinesByTheNamesOfTheFieldsLine) {
    // Filled from the #Fields line and needed for every data line after it, since a data line says
    // nothing about its own order.
    LogColumns columns;
    // Another order than CloudFront's default, and without the result types.
    ASSERT_TRUE(read_w3c_fields("#Fields: sc-status cs-uri-stem date sc-bytes cs-uri-query", columns));
    // The count is also the number of fields each data line must have: the refused lines below
    // include one with four and one with six.
    EXPECT_EQ(columns.count, 5u);
    LogRecord record;
    // Holds the target when it is no plain piece of the line, as when stem and query are joined by
    // "?". It has to live as long as the record's target is read, and the next parse may overwrite
    // it.
    std::string scratch;
    ASSERT_TRUE(parse_cloudfront_line("206\t/u/a%2520b.exe\t2026-12-19\t800\tx=1", columns, record,
                                      scratch));
    EXPECT_EQ(record.status, 206);
    // One level of escaping is undone: the log's "%2520" is "%20" in the request that was made,
    // and that stays escaped like the targets of the other formats.
    EXPECT_EQ(record.target, "/u/a%20b.exe?x=1");
    EXPECT_EQ(record.day, 20261219);
    EXPECT_EQ(record.bytes, 800);
    // CloudFront's sc-bytes includes the response headers, so the number may exceed the file's
    // size. Whoever compares it with a size needs this flag.
    EXPECT_TRUE(record.bytes_with_headers);
    // No column names the method in this order, so GET is assumed.
    EXPECT_EQ(record.method, "GET");
    // 000: the viewer went away before an answer.
    ASSERT_TRUE(parse_cloudfront_line("000\t/a\t2026-12-19\t0\t-", columns, record, scratch));
    // Three digits are still required: "000" is accepted as 0, while the "20" among the refused
    // lines below is not.
    EXPECT_EQ(record.status, 0);
    EXPECT_TRUE(record.edge_error);
    // In turn an impossible date, a field too few, a status of two digits and a field too many.
    for (const char* line : {"200\t/a\t2026-02-30\t1\t-", "200\t/a\t2026-12-19\t1", "20\t/a\t2026-12-19\t1\t-",
                             "200\t/a\t2026-12-19\t1\t-\textra"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_cloudfront_line(line, columns, record, scratch));
    }
    // A fields line without the stem, the status or the date reads nothing.
    EXPECT_FALSE(read_w3c_fields("#Fields: date time sc-bytes", columns));

    // The same columns are filled again with another order. There is no sc-bytes this time, and
    // lines are still read: only the stem, the status and the date are indispensable.
    ASSERT_TRUE(read_w3c_fields("#Fields: date cs-uri-stem sc-status x-edge-result-type "
                                "x-edge-response-result-type",
                                columns));
    ASSERT_TRUE(parse_cloudfront_line("2026-12-19\t/a\t200\tHit\tError", columns, record, scratch));
    EXPECT_TRUE(record.edge_error) << "the answer's result type says the client went away";
    // The types are swapped: an Error in x-edge-result-type alone does not count. The record still
    // carries edge_error from the line before, so the parser must also clear it.
    ASSERT_TRUE(parse_cloudfront_line("2026-12-19\t/a\t200\tError\tHit", columns, record, scratch));
    EXPECT_FALSE(record.edge_error);
}

// Keys may come in any order and only those of the outer object count. The unit of a numeric time
// stamp follows from its size: 1797681600, the same moment with three more digits and with nine
// more all fall on 20261219. A missing time, a status written as a string, text after the object
// or a missing brace refuse the line.
TEST(AccessLogLine, ReadsCloudflareJsonLinesByKey) {
    struct Case {
        const char* line;
        bool parsed;
        int day = 0;
        const char* target = "";
        int status = 0;
        // -1 says the size was not logged, which must stay apart from the 0 of a logged empty
        // answer.
        long long bytes = -1;
        // What the reader assumes when the line has no ClientRequestMethod.
        const char* method = "GET";
    };
    const Case cases[] = {
        {R"({"ClientRequestPath":"/a","EdgeResponseStatus":200,"EdgeResponseBodyBytes":5,"EdgeStartTimestamp":"2026-12-19T23:59:59Z"})",
         true, 20261219, "/a", 200, 5},
        // Seconds, milliseconds and nanoseconds since 1970.
        {R"({"ClientRequestPath":"/a","EdgeResponseStatus":206,"EdgeStartTimestamp":1797681600})",
         true, 20261219, "/a", 206},
        {R"({"ClientRequestPath":"/a","EdgeResponseStatus":206,"EdgeStartTimestamp":1797681600123})",
         true, 20261219, "/a", 206},
        {R"({"EdgeStartTimestamp":1797681600123456789,"EdgeResponseStatus":304,"ClientRequestPath":"/a"})",
         true, 20261219, "/a", 304},
        // The URI with its query wins over the path; the method when logged.
        {R"({"ClientRequestURI":"/a?b=1","ClientRequestPath":"/a","ClientRequestMethod":"HEAD","EdgeResponseStatus":200,"EdgeStartTimestamp":0})",
         true, 19700101, "/a?b=1", 200, -1, "HEAD"},
        // Escapes in the path; a nested object's keys are not the line's.
        {R"({"ClientRequestPath":"/a\u0020b","EdgeResponseStatus":200,"EdgeStartTimestamp":0,"x":{"EdgeResponseStatus":500}})",
         true, 19700101, "/a b", 200},
        // "-0" is 0 to JSON's readers; a number beyond 64 bits is no time stamp.
        {R"({"ClientRequestPath":"/a","EdgeResponseStatus":200,"EdgeResponseBodyBytes":-0,"EdgeStartTimestamp":0})",
         true, 19700101, "/a", 200, 0},
        {R"({"ClientRequestPath":"/a","EdgeResponseStatus":200,"EdgeStartTimestamp":9999999999999999999})",
         false},
        {R"({"ClientRequestPath":"/a","EdgeResponseStatus":"200","EdgeStartTimestamp":0})", false},
        {R"({"ClientRequestPath":"/a","EdgeResponseStatus":200,"EdgeStartTimestamp":"2026-02-30T00:00:00Z"})",
         false},
        {R"({"ClientRequestPath":"/a","EdgeResponseStatus":200})", false},
        {R"({"ClientRequestPath":"/a","EdgeResponseStatus":200,"EdgeStartTimestamp":0} trailing)", false},
        {R"(["ClientRequestPath","/a"])", false},
        {R"({"ClientRequestPath":"/a","EdgeResponseStatus":200,"EdgeStartTimestamp":0)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogRecord record;
        std::string scratch;
        // The scanner in place answers as the library does, or leaves it the line.
        const int in_place = parse_cloudflare_line_in_place(c.line, record);
        // Three answers are possible: 1 for a line read, 0 for a line refused, -1 for one left to
        // the library. Only the first two are a verdict that can be compared.
        if (in_place >= 0) {
            EXPECT_EQ(in_place == 1, c.parsed);
        }
        // Asked directly as well, so that a disagreement between the two readers shows in a row
        // the scanner would otherwise have settled by itself.
        ASSERT_EQ(parse_cloudflare_line_by_library(c.line, record, scratch), c.parsed);
        // Runs last into the same record, so the checks below are on what the combined reader
        // produced.
        ASSERT_EQ(parse_cloudflare_line(c.line, record, scratch), c.parsed);
        if (!c.parsed) continue;
        EXPECT_EQ(record.day, c.day);
        EXPECT_EQ(record.target, c.target);
        EXPECT_EQ(record.status, c.status);
        EXPECT_EQ(record.bytes, c.bytes);
        EXPECT_EQ(record.method, c.method);
    }
}

// The scanner has to pass over values it does not keep without giving up: an empty object, a list,
// a fraction, null, and even an escape, as in "b\/c", as long as the value is not one it keeps.
TEST(AccessLogLine, TheCommonCloudflareLineIsReadInPlace) {
    LogRecord record;
    const std::string line =
        R"({"ClientIP":"203.0.113.7","ClientRequestMethod":"GET","ClientRequestPath":"/a.exe",)"
        R"("EdgeResponseStatus":200,"EdgeResponseBodyBytes":5,"EdgeStartTimestamp":1797681600,)"
        R"("Cookies":{},"SecurityRuleIDs":["a","b\/c"],"Ratio":0.5,"Bot":null})";
    ASSERT_EQ(parse_cloudflare_line_in_place(line, record), 1);
    EXPECT_EQ(record.target, "/a.exe");
    // The target's start must lie between the line's first byte and its end; a copy would have its
    // text elsewhere.
    EXPECT_GE(record.target.data(), line.data()) << "a view of the line, not a copy";
    EXPECT_LT(record.target.data(), line.data() + line.size());
    // What it leaves to the library: an escape in a kept value, text beyond ASCII.
    for (const char* other : {R"({"ClientRequestPath":"/a\u0026b"})",
                              "{\"ClientRequestPath\":\"/\xC3\xA9\"}"}) {
        SCOPED_TRACE(other);
        // Both lines also lack a status and a time, yet the answer is -1 and not 0: the scanner
        // hands over what it cannot read before it judges what is missing.
        EXPECT_EQ(parse_cloudflare_line_in_place(other, record), -1);
    }
}

TEST(AccessLogLine, ReadsCloudStorageCsvByItsHeader) {
    LogColumns columns;
    // The header is quoted like the data and decides the order; here the status comes before the
    // target and the method is last.
    ASSERT_TRUE(read_gcs_header(R"("time_micros","sc_status","cs_uri","sc_bytes","cs_method")",
                                columns));
    LogRecord record;
    std::string scratch;
    // The time is in microseconds: 1797681600000000 divided by a million is 1797681600, noon on 19
    // December 2026. A doubled quote inside a field stands for one quote.
    ASSERT_TRUE(parse_gcs_line(R"("1797681600000000","206","/b/a ""x"".exe","12","GET")", columns,
                               record, scratch));
    EXPECT_EQ(record.day, 20261219);
    EXPECT_EQ(record.status, 206);
    EXPECT_EQ(record.target, "/b/a \"x\".exe");
    EXPECT_EQ(record.bytes, 12);
    // A missing field, a time that is no number, and two forms of bad quoting. In "/a,"12" the
    // quote after the comma closes the field and 12 follows it, and after "/a" comes an x; only a
    // comma or the end of the line may follow a closing quote.
    for (const char* line :
         {R"("1797681600000000","206","/a","12")", R"("x","206","/a","12","GET")",
          R"("1797681600000000","206","/a,"12","GET")", R"("1797681600000000","206","/a"x,"12","GET")"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parse_gcs_line(line, columns, record, scratch));
    }
    // Without the target and the status a line could not be counted, so the header is refused.
    EXPECT_FALSE(read_gcs_header(R"("c_ip","time_micros")", columns));
}

// Both functions answer 0 for a day that cannot be, which no real yyyymmdd number equals. Century
// years show the leap rule: 2000 is divisible by 400 and has its 29 February, 1900 is not and has
// none.
TEST(AccessLogLine, DaysOfTheCalendar) {
    EXPECT_EQ(civil_day(2024, 2, 29), 20240229);
    EXPECT_EQ(civil_day(2000, 2, 29), 20000229);
    EXPECT_EQ(civil_day(1900, 2, 29), 0);
    EXPECT_EQ(civil_day(0, 1, 1), 0);
    EXPECT_EQ(civil_day(2026, 13, 1), 0);
    EXPECT_EQ(civil_day(2026, 12, 32), 0);
    EXPECT_EQ(utc_day_of_seconds(0), 19700101);
    EXPECT_EQ(utc_day_of_seconds(951782400), 20000229);
    EXPECT_EQ(utc_day_of_seconds(1797681600), 20261219);
    // The last second of the year 9999. One second later the year would need five digits and no
    // longer fit yyyymmdd, so the answer is 0, as it is for times before 1970.
    EXPECT_EQ(utc_day_of_seconds(253402300799), 99991231);
    EXPECT_EQ(utc_day_of_seconds(253402300800), 0);
    EXPECT_EQ(utc_day_of_seconds(-1), 0);
}

// The format is settled by the first line that one of the readers recognizes, and the reader keeps
// it. For W3C logs that is the #Fields line, not the #Version line before it.
TEST(LogReaderFormat, TheFirstLinesDecideTheFormat) {
    struct Case {
        std::vector<std::string> lines;
        LogFormat format;
    };
    const Case cases[] = {
        {{R"(1.2.3.4 - - [06/Feb/2026:00:00:38 +0000] "GET / HTTP/1.1" 200 1)"}, LogFormat::combined},
        {{"owner bucket [06/Feb/2026:00:00:38 +0000] 1.2.3.4 - id REST.GET.OBJECT k "
          "\"GET /k HTTP/1.1\" 200 - 1 1 1 1 \"-\" \"-\""},
         LogFormat::s3},
        {{"#Version: 1.0", "#Fields: date cs-uri-stem sc-status"}, LogFormat::cloudfront},
        {{R"({"ClientRequestPath":"/a","EdgeResponseStatus":200,"EdgeStartTimestamp":0})"},
         LogFormat::cloudflare},
        {{R"("time_micros","cs_uri","sc_status")"}, LogFormat::gcs},
        // A damaged first line does not hide the format of the next.
        {{"", "garbage", R"(1.2.3.4 - - [06/Feb/2026:00:00:38 +0000] "GET / HTTP/1.1" 200 1)"},
         LogFormat::combined},
        {{"garbage", "more garbage"}, LogFormat::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.back());
        LogReader reader;
        LogRecord record;
        // What each line returned is dropped on purpose, since rows hold damaged lines and headers
        // too; only the format reached at the end matters.
        for (const std::string& line : c.lines) (void)reader.read(line, record);
        EXPECT_EQ(reader.format(), c.format);
        // Still undecided is not the same as given up: two lines of garbage leave the format
        // unknown, but the reader goes on looking.
        EXPECT_FALSE(reader.gave_up());
    }
    LogReader reader;
    LogRecord record;
    // The bound is taken from LogReader itself, so the test holds if it changes. Every one of
    // these lines must be reported as unparsed, including the last, after which the reader gives
    // up.
    for (int i = 0; i < LogReader::detection_lines; ++i)
        EXPECT_EQ(reader.read("garbage", record), LogReader::Line::unparsed);
    EXPECT_TRUE(reader.gave_up());
}

}  // namespace
