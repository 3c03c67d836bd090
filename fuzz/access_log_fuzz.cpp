// Bytes as an access log: the lines through the reader that finds the
// format, and each line through every format's reader.
//   - every record's views lie inside the line or the reader's own buffer,
//     its day is a real day, its status and counts in range;
//   - a combined record written back as a combined line reads the same;
//   - Cloudflare: the scanner in place agrees with nlohmann's SAX parser on
//     every line the scanner answers, and the record agrees with nlohmann's
//     whole-document parse of the line (they must never disagree about a
//     line's top-level keys).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "publish/stats/access_log.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_record(const LogRecord& record, std::string_view line, const std::string& scratch) {
    for (const std::string_view part : {record.method, record.target})
        FUZZ_CHECK(inside(part, line) || inside(part, scratch) ||
                   part == "GET");  // the default method, a literal
    const int year = record.day / 10000, month = record.day / 100 % 100, day = record.day % 100;
    FUZZ_CHECK(civil_day(year, month, day) == record.day && record.day != 0);
    FUZZ_CHECK(record.status >= 0 && record.status <= 999);
    FUZZ_CHECK(record.bytes >= -1 && record.object_size >= -1 && record.content_length >= -1);
    // What the reader wrote to its buffer for this line is at most the line's
    // own text and a '?' (each caller empties it first).
    FUZZ_CHECK(scratch.size() <= line.size() + 8);
}

void combined_round_trip(const LogRecord& record) {
    if (record.method.find_first_of(" \"\\") != std::string_view::npos ||
        record.target.find_first_of(" \"\\") != std::string_view::npos || record.bytes < 0)
        return;
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d/%s/%04d:00:00:00 +0000", record.day % 100,
                  months[record.day / 100 % 100 - 1], record.day / 10000);
    char status[8];
    std::snprintf(status, sizeof status, "%03d", record.status);
    const std::string again = "h - - [" + std::string(stamp) + "] \"" + std::string(record.method) +
                              " " + std::string(record.target) + " HTTP/1.1\" " + status + " " +
                              std::to_string(record.bytes);
    LogRecord read;
    FUZZ_CHECK(parse_combined_line(again, read));
    FUZZ_CHECK(read.day == record.day && read.method == record.method &&
               read.target == record.target && read.status == record.status &&
               read.bytes == record.bytes);
}

void cloudflare_agrees(std::string_view line, bool parsed, const LogRecord& record) {
    const nlohmann::json document = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (!parsed) {
        // What the whole parse reads as a plain line of the four fields, the
        // picker reads too.
        if (!document.is_object()) return;
        const auto path = document.find("ClientRequestPath");
        const auto status = document.find("EdgeResponseStatus");
        const auto start = document.find("EdgeStartTimestamp");
        if (document.contains("ClientRequestURI") || document.contains("ClientRequestMethod") ||
            path == document.end() || !path->is_string() || path->get<std::string>().empty() ||
            status == document.end() || !status->is_number_unsigned() ||
            status->get<std::uint64_t>() > 999 || start == document.end() ||
            !start->is_number_unsigned() || start->get<std::uint64_t>() > 253402300799)
            return;
        FUZZ_CHECK(!"the picker refused a line the whole parse reads");
    }
    FUZZ_CHECK(document.is_object());
    const auto text = [&](const char* key) {
        const auto found = document.find(key);
        return found != document.end() && found->is_string() ? found->get<std::string>()
                                                            : std::string();
    };
    const std::string uri = text("ClientRequestURI");
    FUZZ_CHECK(record.target == (uri.empty() ? text("ClientRequestPath") : uri));
    FUZZ_CHECK(document["EdgeResponseStatus"].get<std::int64_t>() == record.status);
    const auto bytes = document.find("EdgeResponseBodyBytes");
    if (bytes != document.end() && bytes->is_number_unsigned())
        FUZZ_CHECK(bytes->get<std::int64_t>() == record.bytes);
    else if (bytes == document.end())
        FUZZ_CHECK(record.bytes == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    LogReader reader;
    LogColumns cloudfront, gcs;
    FUZZ_CHECK(read_w3c_fields("#Fields: date time x-edge-location sc-bytes c-ip cs-method "
                               "cs(Host) cs-uri-stem sc-status cs(Referer) cs(User-Agent) "
                               "cs-uri-query cs(Cookie) x-edge-result-type x-edge-request-id "
                               "x-host-header cs-protocol cs-bytes time-taken x-forwarded-for "
                               "ssl-protocol ssl-cipher x-edge-response-result-type "
                               "cs-protocol-version fle-status fle-encrypted-fields c-port "
                               "time-to-first-byte x-edge-detailed-result-type sc-content-type "
                               "sc-content-len sc-range-start sc-range-end",
                               cloudfront));
    FUZZ_CHECK(read_gcs_header(R"("time_micros","c_ip","c_ip_type","c_ip_region","cs_method",)"
                               R"("cs_uri","sc_status","cs_bytes","sc_bytes","time_taken_micros",)"
                               R"("cs_host","cs_referer","cs_user_agent","s_request_id",)"
                               R"("cs_operation","cs_bucket","cs_object")",
                               gcs));
    std::string scratch;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;

        LogRecord record;
        scratch.clear();
        if (parse_combined_line(line, record)) {
            check_record(record, line, scratch);
            combined_round_trip(record);
        }
        if (parse_s3_line(line, record)) check_record(record, line, scratch);
        scratch.clear();
        if (parse_cloudfront_line(line, cloudfront, record, scratch))
            check_record(record, line, scratch);
        scratch.clear();
        if (parse_gcs_line(line, gcs, record, scratch)) check_record(record, line, scratch);
        // The scanner in place and the library agree wherever the scanner answers.
        LogRecord in_place, by_library;
        const int fast = parse_cloudflare_line_in_place(line, in_place);
        scratch.clear();
        const bool library = parse_cloudflare_line_by_library(line, by_library, scratch);
        if (fast >= 0) {
            FUZZ_CHECK((fast == 1) == library);
            if (library)
                FUZZ_CHECK(in_place.day == by_library.day && in_place.target == by_library.target &&
                           in_place.method == by_library.method &&
                           in_place.status == by_library.status && in_place.bytes == by_library.bytes);
            if (fast == 1) check_record(in_place, line, scratch);
        }
        scratch.clear();
        const bool cloudflare = parse_cloudflare_line(line, record, scratch);
        if (cloudflare) check_record(record, line, scratch);
        cloudflare_agrees(line, cloudflare, record);
        // The reader that finds the format keeps its own buffer.
        LogRecord found;
        if (reader.read(line, found) == LogReader::Line::request) {
            FUZZ_CHECK(reader.format() != LogFormat::unknown);
            FUZZ_CHECK(found.day != 0);
        }
    }
    return 0;
}
