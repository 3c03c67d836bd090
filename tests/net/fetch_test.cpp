#include "net/fetch.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "progress_target.h"
#include "silent_listener.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace http = test_support::http;
using test_support::ProgressTarget;
using test_support::TempDir;

// Counts calls and bytes, and takes at most `accept` bytes of each piece.
struct RecordingSink {
    std::string bytes;
    int calls = 0;
    std::size_t accept = static_cast<std::size_t>(-1);

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
        auto& sink = *static_cast<RecordingSink*>(self);
        ++sink.calls;
        const std::size_t taken = std::min(size * count, sink.accept);
        sink.bytes.append(data, taken);
        return taken;
    }
};

class FetchUrl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(http::available());
        ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
    }
    void TearDown() override { curl_global_cleanup(); }

    int fetch(const std::string& url, RecordingSink& sink) {
        return fetch_url(url.c_str(), RecordingSink::write, &sink, nullptr, nullptr);
    }

    // Fetches url through file_sink into a new file at path; the file is
    // closed before the status is returned.
    int fetch_to_file(const std::string& url, const std::string& path) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) {
            ADD_FAILURE() << "cannot create " << path;
            return -2;
        }
        const int status = fetch_url(url.c_str(), file_sink, file, nullptr, nullptr);
        std::fclose(file);
        return status;
    }
};

// Completed transfers return their status, whatever it is, with the body.
struct ResponseCase {
    const char* label;
    std::string body;
    const char* options;
    int status;
};

TEST_F(FetchUrl, CompletedTransfersReturnTheStatusAndDeliverTheBody) {
    const ResponseCase cases[] = {
        {"ok", "hello, world", "", 200},
        {"empty body", "", "", 200},
        {"no content length", std::string(100000, 'x'), "length=0", 200},
        {"not found with a page", "<html><body>Not Found</body></html>", "status=404", 404},
        {"server error", "oops", "status=500", 500},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = http::unique_name("r");
        ASSERT_TRUE(http::script(name, c.body, c.options));
        RecordingSink sink;
        EXPECT_EQ(fetch(http::url(name), sink), c.status);
        EXPECT_EQ(sink.bytes, c.body);
    }
}

TEST_F(FetchUrl, NotFoundBodyOfAnUnscriptedPathReachesTheSink) {
    RecordingSink sink;
    EXPECT_EQ(fetch(http::url(http::unique_name("nowhere")), sink), 404);
    EXPECT_NE(sink.bytes.find("<html>"), std::string::npos);
}

TEST_F(FetchUrl, RedirectIsReturnedNotFollowed) {
    const std::string target = http::unique_name("target");
    const std::string moved = http::unique_name("moved");
    ASSERT_TRUE(http::script(target, "the target"));
    ASSERT_TRUE(http::script(moved, "moved away", "status=301&location=" + http::url(target)));
    RecordingSink sink;
    EXPECT_EQ(fetch(http::url(moved), sink), 301);
    EXPECT_EQ(sink.bytes, "moved away");
    EXPECT_TRUE(http::requests(target).empty());
}

TEST_F(FetchUrl, EmptyBodyLeavesTheFileEmpty) {
    const std::string name = http::unique_name("empty");
    ASSERT_TRUE(http::script(name, ""));
    TempDir dir;
    const std::string path = dir.file("out.bin");
    EXPECT_EQ(fetch_to_file(http::url(name), path), 200);
    EXPECT_TRUE(test_support::file_exists(path));
    EXPECT_EQ(test_support::read_file(path), "");
}

TEST_F(FetchUrl, LargeBodyGoesToTheFileUnchanged) {
    const std::size_t size = 8 * 1024 * 1024 + 3;
    const std::string name = http::unique_name("large");
    ASSERT_TRUE(http::script(name, "", "size=" + std::to_string(size)));
    TempDir dir;
    const std::string path = dir.file("out.bin");
    EXPECT_EQ(fetch_to_file(http::url(name), path), 200);
    EXPECT_TRUE(test_support::read_file(path) == http::generated_body(size));
}

TEST_F(FetchUrl, FileThatCannotBeWrittenEndsTheTransfer) {
    const std::string name = http::unique_name("body");
    ASSERT_TRUE(http::script(name, "some bytes"));
    TempDir dir;
    const std::string path = dir.write("read-only.bin", "");
    std::FILE* file = std::fopen(path.c_str(), "rb");  // fwrite on it writes nothing
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(fetch_url(http::url(name).c_str(), file_sink, file, nullptr, nullptr), -1);
    std::fclose(file);
}

TEST_F(FetchUrl, SinkTakingFewerBytesEndsTheTransfer) {
    const std::string name = http::unique_name("body");
    ASSERT_TRUE(http::script(name, "0123456789"));
    RecordingSink sink;
    sink.accept = 4;
    EXPECT_EQ(fetch(http::url(name), sink), -1);
}

// Transfers that do not complete give -1.
TEST_F(FetchUrl, FailedTransfersGiveMinusOne) {
    const std::string dropped = http::unique_name("dropped");
    ASSERT_TRUE(http::script(dropped, "", "size=200000&drop_after=1000"));
    // An existing file: only the scheme restriction keeps file:// from working.
    const std::string local_file = std::string("file://") + UPDATER_TEST_HTTP_DIR + "/port";
    const struct {
        const char* label;
        std::string url;
    } cases[] = {
        {"unreachable host", "http://127.0.0.1:1/nothing-listens"},
        {"connection dropped mid-body", http::url(dropped)},
        {"ftp scheme", "ftp://127.0.0.1:" + std::to_string(http::ports().http) + "/x"},
        {"file scheme", local_file},
        {"unknown scheme", "gopher://127.0.0.1/"},
        {"not a URL", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingSink sink;
        EXPECT_EQ(fetch(c.url, sink), -1);
        if (std::string(c.label) != "connection dropped mid-body") {
            EXPECT_EQ(sink.calls, 0);
        }
    }
}

// The server sends its headers and then nothing; the shortened stall bound
// ends the transfer within seconds.
TEST_F(FetchUrl, StalledTransferIsEnded) {
    EXPECT_EQ(net::TransferBounds{}.stall_seconds, 60);
    EXPECT_EQ(net::TransferBounds{}.stall_bytes_per_second, 1);
    const std::string name = http::unique_name("stall");
    ASSERT_TRUE(http::script(name, "", "size=1000&stall_after=0"));
    net::TransferBounds bounds;
    bounds.stall_seconds = 1;
    RecordingSink sink;
    const TransferResult result = transfer_url(http::url(name).c_str(), RecordingSink::write, &sink,
                                               nullptr, nullptr, bounds);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(result.response_code, 200);
}

// transfer_url: one transfer, and what it showed besides its status.
class TransferUrl : public FetchUrl {
protected:
    TransferResult transfer(const std::string& url, RecordingSink& sink,
                            const net::TransferBounds& bounds = {}) {
        return transfer_url(url.c_str(), RecordingSink::write, &sink, nullptr, nullptr, bounds);
    }
};

TEST_F(TransferUrl, CompletedTransferKeepsTypeAndCacheHeadersInOrder) {
    const std::string name = http::unique_name("cached");
    // Names in any letter case, a header twice, and headers that are neither
    // kept nor allowed to disturb the others.
    ASSERT_TRUE(http::script(name, "{\"version\": \"1.3\"}",
                             "header=Content-Type:application/json&header=x-cache:HIT%20from%20edge"
                             "&header=Age:%20%20120%20&header=X-Other:ignored"
                             "&header=Cache-Control:max-age=60,%20public&header=Via:1.1%20a"
                             "&header=VIA:1.1%20b&header=ETag:%22abc%22"
                             "&header=Last-Modified:Tue,%2001%20Dec%202026%2010:00:00%20GMT"
                             "&header=Expires:0"));
    RecordingSink sink;
    const TransferResult result = transfer(http::url(name), sink);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.response_code, 200);
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_FALSE(result.sink_refused);
    EXPECT_TRUE(result.redirect_target.empty());
    EXPECT_EQ(result.content_type, "application/json");
    const net::HeaderList expected = {
        {"X-Cache", "HIT from edge"},
        {"Age", "120"},
        {"Cache-Control", "max-age=60, public"},
        {"Via", "1.1 a"},
        {"Via", "1.1 b"},
        {"ETag", "\"abc\""},
        {"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"},
        {"Expires", "0"},
    };
    EXPECT_EQ(result.cache_headers, expected);
    EXPECT_EQ(result.announced_length, 18);
    EXPECT_EQ(result.bytes_received, 18);
    EXPECT_EQ(result.bytes_taken, 18);
    EXPECT_EQ(sink.bytes, "{\"version\": \"1.3\"}");
}

TEST_F(TransferUrl, ResponseWithoutTheHeadersHasNone) {
    const std::string name = http::unique_name("bare");
    ASSERT_TRUE(http::script(name, std::string(5000, 'x'), "length=0"));
    RecordingSink sink;
    const TransferResult result = transfer(http::url(name), sink);
    EXPECT_EQ(result.status, 200);
    EXPECT_TRUE(result.content_type.empty());
    EXPECT_TRUE(result.cache_headers.empty());
    EXPECT_EQ(result.announced_length, -1);
    EXPECT_EQ(result.bytes_received, 5000);
}

// A redirect is a completed transfer: its status, and where it points (made
// absolute), while nothing is asked of the target.
TEST_F(TransferUrl, RedirectNamesItsTargetAndIsNotFollowed) {
    const std::string target = http::unique_name("target");
    const std::string moved = http::unique_name("moved");
    ASSERT_TRUE(http::script(target, "the target"));
    ASSERT_TRUE(http::script(moved, "moved",
                             "status=302&location=/" + target + "&header=Content-Type:text/html"));
    RecordingSink sink;
    const TransferResult result = transfer(http::url(moved), sink);
    EXPECT_EQ(result.status, 302);
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.redirect_target, http::url(target));
    EXPECT_EQ(result.content_type, "text/html");
    EXPECT_EQ(sink.bytes, "moved");
    EXPECT_TRUE(http::requests(target).empty());
}

TEST_F(TransferUrl, ErrorStatusIsACompletedTransfer) {
    const std::string name = http::unique_name("missing");
    ASSERT_TRUE(
        http::script(name, "<html>gone</html>", "status=410&header=Content-Type:text/html"));
    RecordingSink sink;
    const TransferResult result = transfer(http::url(name), sink);
    EXPECT_EQ(result.status, 410);
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.content_type, "text/html");
}

TEST_F(TransferUrl, RefusedSinkIsNamed) {
    const std::string name = http::unique_name("body");
    ASSERT_TRUE(http::script(name, "0123456789"));
    RecordingSink sink;
    sink.accept = 4;
    const TransferResult result = transfer(http::url(name), sink);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.response_code, 200);
    EXPECT_EQ(result.code, CURLE_WRITE_ERROR);
    EXPECT_TRUE(result.sink_refused);
    EXPECT_EQ(result.bytes_received, 10);
    EXPECT_EQ(result.bytes_taken, 4);
    EXPECT_EQ(result.announced_length, 10);
}

TEST_F(TransferUrl, BodyCutShortKeepsTheStatusLineAndTheCount) {
    const std::string name = http::unique_name("dropped");
    ASSERT_TRUE(http::script(name, "", "size=200000&drop_after=1000"));
    RecordingSink sink;
    const TransferResult result = transfer(http::url(name), sink);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.response_code, 200);
    EXPECT_EQ(result.code, CURLE_PARTIAL_FILE);
    EXPECT_FALSE(result.sink_refused);
    EXPECT_EQ(result.announced_length, 200000);
    EXPECT_EQ(result.bytes_received, 1000);
}

// The library's text names the failure and carries its detail.
TEST_F(TransferUrl, RefusedConnectionAndRefusedSchemeSayWhy) {
    const struct {
        const char* label;
        std::string url;
        CURLcode code;
        const char* detail;  // in library_text after the library's own text
    } cases[] = {
        {"nothing listens", "http://127.0.0.1:1/nothing-listens", CURLE_COULDNT_CONNECT,
         "127.0.0.1 port 1"},
        {"ftp scheme", "ftp://127.0.0.1:1/x", CURLE_UNSUPPORTED_PROTOCOL, "ftp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingSink sink;
        const TransferResult result = transfer(c.url, sink);
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.response_code, 0);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.library_text.rfind(curl_easy_strerror(c.code), 0), 0u)
            << result.library_text;
        EXPECT_NE(result.library_text.find(c.detail), std::string::npos) << result.library_text;
        EXPECT_EQ(sink.calls, 0);
    }
}

// A server that accepts the connection and never answers the ClientHello:
// the connection bound ends the handshake, long before the stall bound would.
TEST_F(TransferUrl, HandshakeThatNeverEndsIsEndedByTheConnectionBound) {
    EXPECT_EQ(net::TransferBounds{}.connect_seconds, 60);
    const test_support::SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    net::TransferBounds bounds;
    bounds.connect_seconds = 2;
    bounds.stall_seconds = 120;
    RecordingSink sink;
    const auto started = std::chrono::steady_clock::now();
    const TransferResult result = transfer(
        "https://127.0.0.1:" + std::to_string(listener.port()) + "/version.json", sink, bounds);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.code, CURLE_OPERATION_TIMEDOUT) << result.library_text;
    EXPECT_EQ(result.library_text.rfind(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), 0), 0u)
        << result.library_text;
    EXPECT_EQ(result.response_code, 0);
    EXPECT_EQ(sink.calls, 0);
    // Ended by the connection bound: the stall bound (or the library's own
    // 300 s) would take far longer.
    EXPECT_LT(took, std::chrono::seconds(60));
}

// memory_sink as the transfer sees it, with a count of what it was offered
// after it first refused; past 64 MiB it gives up itself, so a sink without
// a bound fails the test instead of filling the memory.
struct BoundedBody {
    ByteBuffer buffer;
    std::size_t offered = 0;
    bool refused = false;
    int calls_after_refusal = 0;

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
        auto& body = *static_cast<BoundedBody*>(self);
        if (body.refused) ++body.calls_after_refusal;
        body.offered += size * count;
        if (body.offered > 64u * 1024 * 1024) return 0;
        const std::size_t taken = memory_sink(data, size, count, &body.buffer);
        if (taken != size * count) body.refused = true;
        return taken;
    }
};

TEST_F(FetchUrl, BodyIntoMemoryIsBounded) {
    const std::size_t bound = net::max_memory_body;
    const struct {
        const char* label;
        const char* options;
        int status;
    } cases[] = {
        {"exactly the bound", "size=1048576", 200},
        {"exactly the bound, no length", "size=1048576&length=0", 200},
        {"one byte past", "size=1048577", -1},
        {"one byte past, no length", "size=1048577&length=0", -1},
        {"far past", "size=20000000", -1},
        {"endless", "endless=1", -1},
        {"endless after a body", "endless=1&size=1000", -1},
        {"endless error page", "endless=1&status=500", -1},
    };
    ASSERT_EQ(bound, 1048576u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = http::unique_name("body");
        ASSERT_TRUE(http::script(name, "", c.options));
        BoundedBody body;
        EXPECT_EQ(fetch_url(http::url(name).c_str(), BoundedBody::write, &body, nullptr, nullptr),
                  c.status);
        EXPECT_EQ(body.refused, c.status == -1);
        // Nothing past the bound is kept; the refusal ends the transfer at once.
        EXPECT_LE(body.buffer.size(), bound);
        EXPECT_LE(body.buffer.capacity(), 2 * bound);
        EXPECT_EQ(body.calls_after_refusal, 0);
        EXPECT_LT(body.offered, bound + 1024 * 1024);
        if (c.status == 200) {
            EXPECT_TRUE(std::string(body.buffer.begin(), body.buffer.end()) ==
                        http::generated_body(bound));
        }
    }
}

TEST_F(FetchUrl, UntrustedCertificateIsRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's Schannel accepts any server certificate (it does not validate), so "
                    "certificate refusal is shown by the native build only";
#else
    const std::string name = http::unique_name("secure");
    ASSERT_TRUE(http::script(name, "secret"));
    RecordingSink sink;
    EXPECT_EQ(fetch(http::url(name, true), sink), -1);
    EXPECT_EQ(sink.calls, 0);
#endif
}

// Trusting the test CA for this process tree only: a private mount
// namespace in which the CA file is bound over the system's bundle.
TEST_F(FetchUrl, CertificateOfATrustedAuthorityIsAccepted) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's Schannel does not validate certificates; shown natively";
#else
    const std::string name = "trusted-https";
    if (std::getenv("UPDATER_TEST_IN_CA_NAMESPACE") != nullptr) {
        ASSERT_TRUE(http::script(name, "secret"));
        RecordingSink sink;
        EXPECT_EQ(fetch(http::url(name, true), sink), 200);
        EXPECT_EQ(sink.bytes, "secret");
        return;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make a private mount namespace";
    }
    if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "cannot make a private mount namespace here (unshare -m failed)";
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command =
        "unshare -m --propagation private sh -c 'mount --bind " + http::keys_file("ca.pem") +
        " /etc/ssl/certs/ca-certificates.crt && UPDATER_TEST_IN_CA_NAMESPACE=1 exec " + self +
        " --gtest_filter=FetchUrl.CertificateOfATrustedAuthorityIsAccepted' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
#endif
}

// memory_sink grows ahead: to exactly 2 x (s + n) when s + n fits in 2 x c.
TEST(MemorySink, GrowthRule) {
    const struct {
        const char* label;
        std::size_t capacity, size, piece;
        std::size_t expected_capacity;  // 0: left to the append's own growth
    } cases[] = {
        {"fits", 100, 50, 50, 100},
        {"just over", 100, 90, 20, 220},
        {"exactly twice", 100, 100, 100, 400},
        {"larger jump", 10, 10, 30, 0},
        {"first piece into empty buffer", 0, 0, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ByteBuffer buffer;
        buffer.reserve(c.capacity);
        buffer.assign(c.size, 'a');
        ASSERT_EQ(buffer.capacity(), c.capacity);
        std::string piece(c.piece, 'b');
        EXPECT_EQ(memory_sink(piece.data(), 1, c.piece, &buffer), c.piece);
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
                  std::string(c.size, 'a') + std::string(c.piece, 'b'));
        if (c.expected_capacity != 0) {
            EXPECT_EQ(buffer.capacity(), c.expected_capacity);
        }
    }
}

// Past net::max_memory_body the sink takes nothing and leaves the buffer as
// it was; up to it, everything.
TEST(MemorySink, RefusesToGrowPastTheBound) {
    const std::size_t bound = net::max_memory_body;
    const struct {
        const char* label;
        std::size_t size, piece;
        bool taken;
    } cases[] = {
        {"a whole body of exactly the bound", 0, bound, true},
        {"the last byte", bound - 1, 1, true},
        {"one byte past", bound, 1, false},
        {"a piece that crosses the bound", bound - 10, 11, false},
        {"a whole body one byte past", 0, bound + 1, false},
        {"a buffer already past the bound", bound + 5, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ByteBuffer buffer(c.size, 'a');
        std::string piece(c.piece, 'b');
        EXPECT_EQ(memory_sink(piece.data(), 1, c.piece, &buffer), c.taken ? c.piece : 0u);
        EXPECT_EQ(buffer.size(), c.size + (c.taken ? c.piece : 0));
        EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) ==
                    std::string(c.size, 'a') + std::string(c.taken ? c.piece : 0, 'b'));
    }
}

TEST(MemorySink, ZeroBytesTakeNothing) {
    ByteBuffer buffer;
    char nothing = 0;
    EXPECT_EQ(memory_sink(&nothing, 1, 0, &buffer), 0u);
    EXPECT_TRUE(buffer.empty());
}

TEST(FileSink, ReturnsItemsWritten) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    char data[] = "abcdef";
    EXPECT_EQ(file_sink(data, 2, 3, file), 3u);
    std::fclose(file);
    EXPECT_EQ(test_support::read_file(path), "abcdef");
}

TEST(DownloadProgress, PostsTheRoundedPercentage) {
    ProgressTarget target;
    ASSERT_TRUE(target.valid());
    const struct {
        curl_off_t total, now;
        int expected;
    } cases[] = {
        {200, 1, 1}, {3, 1, 33},    {3, 2, 67},  {1000, 999, 100},           {10, 10, 100},
        {0, 0, 0},   {0, 12345, 0}, {400, 2, 1}, {1LL << 40, 1LL << 39, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.now) + " of " + std::to_string(c.total));
        ProgressContext progress{target.handle()};
        EXPECT_EQ(download_progress(&progress, c.total, c.now, 7, 3), 0);
        EXPECT_EQ(progress.last_posted, c.expected);
        const auto posted = target.take();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].message, 0x0402u);
        EXPECT_EQ(static_cast<int>(posted[0].wparam), c.expected);
        EXPECT_EQ(posted[0].lparam, 0);
    }
    EXPECT_EQ(ProgressTarget::sent_count(), 0);
}

// One transfer's calls: a percentage is posted only when it differs from the
// one posted last, so the same one again (however many pieces) posts nothing.
TEST(DownloadProgress, PostsOnlyWhenThePercentageChanges) {
    ProgressTarget target;
    ASSERT_TRUE(target.valid());
    const struct {
        curl_off_t total, now;
    } calls[] = {
        {0, 0},     {0, 0},      {1000, 0},   {1000, 4},   {1000, 5},    {1000, 6},    {1000, 14},
        {1000, 15}, {1000, 994}, {1000, 995}, {1000, 999}, {1000, 1000}, {1000, 1000},
    };
    ProgressContext progress{target.handle()};
    for (const auto& c : calls) EXPECT_EQ(download_progress(&progress, c.total, c.now, 0, 0), 0);
    EXPECT_EQ(test_support::positions(target.take()), std::vector<int>({0, 1, 2, 99, 100}));
    EXPECT_EQ(progress.last_posted, 100);

    // A fresh context posts its first percentage, whatever an earlier one did.
    ProgressContext next{target.handle()};
    EXPECT_EQ(download_progress(&next, 1000, 1000, 0, 0), 0);
    EXPECT_EQ(test_support::positions(target.take()), std::vector<int>({100}));
}

class FetchProgress : public FetchUrl {};

// Counts the callback's calls on the way to download_progress.
struct CountingProgress {
    ProgressContext progress;
    long calls = 0;
    static int callback(void* self, curl_off_t total, curl_off_t now, curl_off_t up_total,
                        curl_off_t up_now) {
        auto& counting = *static_cast<CountingProgress*>(self);
        ++counting.calls;
        return download_progress(&counting.progress, total, now, up_total, up_now);
    }
};

// Takes every byte and keeps only their number.
std::size_t counting_sink(char*, std::size_t size, std::size_t count, void* total) {
    *static_cast<std::uint64_t*>(total) += size * count;
    return size * count;
}

// libcurl reports progress for a 1 GiB package far more often than once per
// percentage; no more than 101 positions reach the bar's queue, rising to 100.
TEST_F(FetchProgress, OneGibibytePostsAtMostOneHundredAndOnePositions) {
    const std::uint64_t size = std::uint64_t{1} << 30;
    const std::string name = http::unique_name("huge");
    ASSERT_TRUE(http::script(name, "", "size=" + std::to_string(size)));
    ProgressTarget target;
    ASSERT_TRUE(target.valid());
    CountingProgress counting{{target.handle()}};
    std::uint64_t received = 0;
    EXPECT_EQ(fetch_url(http::url(name).c_str(), counting_sink, &received,
                        CountingProgress::callback, &counting),
              200);
    EXPECT_EQ(received, size);
    EXPECT_GT(counting.calls, 101) << "too few calls to show the bound";
    const std::vector<int> seen = test_support::positions(target.take());
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), 101u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i - 1], seen[i]) << "at " << i;
    }
    EXPECT_EQ(seen.back(), 100);
}

TEST_F(FetchProgress, PercentagesRiseToOneHundredAndAreOnlyPosted) {
    const std::string name = http::unique_name("package");
    ASSERT_TRUE(http::script(name, "", "size=" + std::to_string(4 * 1024 * 1024)));
    ProgressTarget target;
    ASSERT_TRUE(target.valid());
    RecordingSink sink;
    ProgressContext progress{target.handle()};
    EXPECT_EQ(fetch_url(http::url(name).c_str(), RecordingSink::write, &sink, download_progress,
                        &progress),
              200);
    const std::vector<int> seen = test_support::positions(target.take());
    ASSERT_FALSE(seen.empty());
    // Positions before the size is known are 0; after that they never fall.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LE(seen[i - 1], seen[i]) << "at " << i;
    }
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(ProgressTarget::sent_count(), 0);
}

TEST_F(FetchProgress, UnknownSizePostsZero) {
    const std::string name = http::unique_name("unsized");
    ASSERT_TRUE(http::script(name, "", "size=300000&length=0"));
    ProgressTarget target;
    RecordingSink sink;
    ProgressContext progress{target.handle()};
    EXPECT_EQ(fetch_url(http::url(name).c_str(), RecordingSink::write, &sink, download_progress,
                        &progress),
              200);
    // Zero, once: it never changes.
    EXPECT_EQ(test_support::positions(target.take()), std::vector<int>({0}));
}

TEST_F(FetchProgress, NullCallbackPostsNothing) {
    const std::string name = http::unique_name("package");
    ASSERT_TRUE(http::script(name, "", "size=300000"));
    ProgressTarget target;
    RecordingSink sink;
    ProgressContext progress{target.handle()};
    EXPECT_EQ(fetch_url(http::url(name).c_str(), RecordingSink::write, &sink, nullptr, &progress),
              200);
    EXPECT_TRUE(target.take().empty());
}

// Without a callback of the caller's, the library's own progress meter must
// not be written to stderr: a GUI program started from a console or with
// redirected output would print it there.
TEST_F(FetchProgress, NothingIsPrintedToStderr) {
    const std::string name = http::unique_name("quiet");
    ASSERT_TRUE(http::script(name, "", "size=300000"));
    for (const bool with_callback : {false, true}) {
        SCOPED_TRACE(with_callback ? "with a callback" : "without a callback");
        ProgressTarget target;
        ProgressContext progress{target.handle()};
        RecordingSink sink;
        ::testing::internal::CaptureStderr();
        const int status = fetch_url(http::url(name).c_str(), RecordingSink::write, &sink,
                                     with_callback ? download_progress : nullptr, &progress);
        std::fflush(stderr);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 200);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(sink.bytes.size(), 300000u);
    }
}

}  // namespace
