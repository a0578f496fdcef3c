/*
 * Runs a real Server and talks to it over network connections, partly with well-formed requests
 * from Client::Send and partly with raw bytes that a normal client would not produce. A test first
 * adds its routes and options, then starts the server, then compares the answers or waits for the
 * connection to close. Handlers run on worker threads while the test body runs on its own, so what
 * they share goes through atomics, promises and futures. The last test needs no server and checks
 * how a client address is derived from proxy headers.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/error.h"
#include "http/access_log.h"
#include "http/compression.h"
#include "http/http_error.h"
#include "http/recover.h"
#include "http/request_id.h"
#include "http/security_headers.h"
#include "http_test_util.h"

namespace veridy::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::TestServer;

// Offers a plain GET route and an upload route that reports the size of the body and where it was
// kept. Tests build their server as a local variable, so it is gone before the members that the
// handlers reach through this.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router_.Get("/hello", [](Context& ctx) { ctx.response().Text("hello"); });
    router_.Post("/upload", [this](Context& ctx) {
      ++uploads_;
      const RequestBody& body = ctx.request().body();
      ctx.response().Text(std::to_string(body.size()) + (body.inMemory() ? " memory" : " file"));
    });
  }

  Router router_;
  // Counts how often the upload handler was entered, so a test can prove that a refusal came
  // before it. Atomic because workers write it and the test thread reads it.
  std::atomic<int> uploads_{0};
};

TEST_F(ServerTest, ServesKeepAliveRequestsOnOneConnection) {
  TestServer srv(router_);
  Client c(srv.port());
  for (int i = 0; i < 3; ++i) {
    const auto res = c.Send("GET", "/hello");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "hello");
    EXPECT_TRUE(res.keep_alive());
    EXPECT_EQ(res.count("Server"), 0u);
  }
}

TEST_F(ServerTest, HeadGetsHeadersAndLengthWithoutBody) {
  TestServer srv(router_);
  Client c(srv.port());
  const auto head = c.Send("HEAD", "/hello");
  EXPECT_EQ(head.result_int(), 200);
  // The length is that of the body GET would send, "hello" with 5 bytes, although no body follows.
  EXPECT_EQ(head[boost::beast::http::field::content_length], "5");
  EXPECT_EQ(head.body(), "");
  // The connection is still in step: the next answer is read correctly.
  EXPECT_EQ(c.Send("GET", "/hello").body(), "hello");
}

TEST_F(ServerTest, OversizedContentLengthIsRefusedBeforeAnyHandler) {
  ServerOptions opt;
  opt.bodyLimit = 1024 * 1024;
  TestServer srv(router_, opt);
  Client c(srv.port());
  // 60 MiB announced, only a little sent.
  c.WriteRaw(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 62914560\r\n\r\n" +
      std::string(1000, 'a'));
  // Only 1,000 of the announced 62,914,560 bytes were sent, so the answer has to come from the
  // header alone. A server that waited for the rest of the body would not give this 413.
  const auto res = c.Read();
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(res.body(), "Request Entity Too Large");
  EXPECT_EQ(uploads_, 0);
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIsRefusedWhileStreaming) {
  ServerOptions opt;
  opt.bodyLimit = 4096;
  TestServer srv(router_, opt);
  Client c(srv.port());
  std::string req = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk holds 0x800 = 2,048 bytes. Two of them fill the limit of 4,096 exactly and the
  // third exceeds it. The closing zero chunk is never sent, so the refusal cannot depend on seeing
  // the end of the body.
  for (int i = 0; i < 3; ++i) req += "800\r\n" + std::string(0x800, 'b') + "\r\n";
  c.WriteRaw(req);
  const auto res = c.Read();
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(uploads_, 0);
}

TEST_F(ServerTest, LargeBodiesAreSpooledToATemporaryFileRemovedAfterTheRequest) {
  TestServer srv(router_);
  Client c(srv.port());
  // 100 bytes stay in memory and 300 KiB = 307,200 bytes go to a file; the threshold lies
  // somewhere between the two.
  EXPECT_EQ(c.Send("POST", "/upload", {}, std::string(100, 'x')).body(), "100 memory");
  EXPECT_EQ(c.Send("POST", "/upload", {}, std::string(300 * 1024, 'x')).body(), "307200 file");
  // Checked right after the answer was read, so the file has to be gone by the time the client has
  // its reply.
  EXPECT_TRUE(srv.DirEmpty());
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  TestServer srv(router_);
  Client c(srv.port());
  // Only the header goes out. The body is held back until the interim answer has been read, so
  // each of the two reads below gets one answer.
  c.WriteRaw(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 100);
  c.WriteRaw("12345");
  EXPECT_EQ(c.Read().body(), "5 memory");
}

TEST_F(ServerTest, OversizedHeaderGets431) {
  TestServer srv(router_);
  Client c(srv.port());
  // No options are set, so the default header limit must already be below this field of 5,000
  // bytes.
  c.WriteRaw("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n");
  const auto res = c.Read();
  EXPECT_EQ(res.result_int(), 431);
  EXPECT_EQ(res.body(), "Request Header Fields Too Large");
}

TEST_F(ServerTest, MalformedRequestGets400AndServingGoesOn) {
  TestServer srv(router_);
  // In turn: no valid request line, an unknown HTTP version and a target without a leading slash.
  // Each one gets its own connection, so no case depends on what the one before left behind.
  for (const std::string bad :
       {"GARBAGE\r\n\r\n", "GET /hello HTTP/9\r\n\r\n", "GET hello HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    Client c(srv.port());
    c.WriteRaw(bad);
    const auto res = c.Read();
    EXPECT_EQ(res.result_int(), 400) << bad;
  }
  Client c(srv.port());
  EXPECT_EQ(c.Send("GET", "/hello").body(), "hello");
}

TEST_F(ServerTest, IdleAndReadTimeoutsCloseTheConnection) {
  ServerOptions opt;
  // Short values keep the test quick. The first client below runs into the idle timeout after a
  // complete exchange, the second into the read timeout in the middle of a header.
  opt.idleTimeout = 200ms;
  opt.readTimeout = 200ms;
  TestServer srv(router_, opt);
  {
    Client idle(srv.port());
    EXPECT_EQ(idle.Send("GET", "/hello").body(), "hello");
    EXPECT_TRUE(idle.ClosedByPeer());  // no further request: closed after the idle timeout
  }
  {
    Client slow(srv.port());
    slow.WriteRaw("GET /hello HTTP/1.1\r\nHost:");  // never finishes its header
    EXPECT_TRUE(slow.ClosedByPeer());
  }
}

TEST_F(ServerTest, HandlersRunOnWorkersNotOnTheIoThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  router_.Get("/block", [&](Context& ctx) {
    // A promise can be set only once, so this route may be requested a single time per test.
    entered.set_value();
    released.wait();
    ctx.response().Text("unblocked");
  });
  ServerOptions opt;
  // One I/O thread makes the test strict: a handler running on it would stall every other
  // connection. Of the two workers, one is held by /block and the other is free for /hello.
  opt.ioThreads = 1;
  opt.workerThreads = 2;
  TestServer srv(router_, opt);

  auto blocked = std::async(std::launch::async, [&] {
    Client c(srv.port());
    return c.Send("GET", "/block").body();
  });
  // Waits until the handler really occupies a worker; otherwise /hello could be answered before
  // /block has started, and the test would prove nothing.
  entered.get_future().wait();
  // With the only I/O thread free, another connection is served meanwhile.
  Client other(srv.port());
  // This must stay an EXPECT. Returning early would destroy the future of std::async, which waits
  // for its thread, while the handler still waits for release: the test would hang.
  EXPECT_EQ(other.Send("GET", "/hello").body(), "hello");
  release.set_value();
  EXPECT_EQ(blocked.get(), "unblocked");
}

TEST_F(ServerTest, ShutdownLetsOpenRequestsFinish) {
  std::promise<void> entered;
  router_.Get("/slow", [&](Context& ctx) {
    entered.set_value();
    std::this_thread::sleep_for(200ms);
    ctx.response().Text("done");
  });
  TestServer srv(router_);
  auto reply = std::async(std::launch::async, [&] {
    Client c(srv.port());
    return c.Send("GET", "/slow");
  });
  entered.get_future().wait();
  // The handler has been entered by now, so a request is in progress. The deadline of 5 s leaves
  // ample room for its 200 ms, and Shutdown returns without throwing.
  srv.server().Shutdown(std::chrono::steady_clock::now() + 5s);
  const auto res = reply.get();
  EXPECT_EQ(res.body(), "done");
  // The last answer tells the client that the connection will not be used again.
  EXPECT_FALSE(res.keep_alive());
  EXPECT_THROW(Client{srv.port()}, boost::system::system_error);  // no longer accepting
}

TEST_F(ServerTest, ShutdownReportsTheDeadline) {
  std::promise<void> entered;
  router_.Get("/stuck", [&](Context& ctx) {
    // The loop below ends only when a stop is requested, so the handler cannot finish by itself
    // before the deadline, yet does not hold its worker forever either.
    entered.set_value();
    // A well-behaved handler notices that the server gave up on it.
    while (!ctx.request().stopToken().stop_requested()) std::this_thread::sleep_for(5ms);
    ctx.response().Text("late");
  });
  TestServer srv(router_);
  Client c(srv.port());
  // Written raw because Send would wait for an answer, and the test thread is needed to call
  // Shutdown.
  c.WriteRaw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  EXPECT_THROW(srv.server().Shutdown(std::chrono::steady_clock::now() + 100ms),
               ShutdownDeadlineError);
}

TEST_F(ServerTest, ListenReportsAddressInUse) {
  TestServer first(router_);
  Server second(ServerOptions{}, router_);
  try {
    // The first server still holds this port, so the call has to throw. Only the words "in use"
    // are compared, leaving the rest of the message free to change.
    second.Listen("127.0.0.1:" + std::to_string(first.port()));
    FAIL() << "expected a listen error";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  // A port that is not a number is reported with the same error type as a taken address.
  EXPECT_THROW(second.Listen("127.0.0.1:notaport"), base::Error);
}

// Between Bind and Serve the address is taken and clients can connect, but no request runs;
// a server that never served gives the address back at Shutdown and drops who was waiting.
TEST_F(ServerTest, BindTakesTheAddressAndServeStartsAnswering) {
  std::atomic<int> handled{0};
  router_.Get("/count", [&](Context& ctx) { ctx.response().Text(std::to_string(++handled)); });
  veridy::testing::TempDir dir;
  ServerOptions options;
  options.tempDir = dir.path();

  // Uses Server itself, because a TestServer is already serving once it is constructed. That is
  // also why the temporary directory is set up by hand here.
  Server srv(options, router_);
  srv.Bind("127.0.0.1:0");
  Client early(srv.port());
  // The request is sent before Serve and just waits in the connection. The count is still 0 after
  // 100 ms, and the same request is answered once Serve runs.
  early.WriteRaw("GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handled, 0);
  srv.Serve();
  EXPECT_EQ(early.Read().body(), "1");
  srv.Shutdown(std::chrono::steady_clock::now() + 2s);

  Server idle(options, router_);
  idle.Bind("127.0.0.1:0");
  // Port 0 lets the system choose, so the actual number is kept here to bind it again after the
  // shutdown.
  const std::uint16_t port = idle.port();
  Client waiting(port);
  idle.Shutdown(std::chrono::steady_clock::now() + 2s);
  EXPECT_TRUE(waiting.ClosedByPeer());
  Server again(options, router_);
  // Succeeds only if the idle server really released the port.
  EXPECT_NO_THROW(again.Bind("127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(handled, 1);
}

// The steps assembled as the service does, over the network.
class ServerChainTest : public ::testing::Test {
 protected:
  // Steps run in the order they are registered, so Recover wraps all the others and Compression
  // sits closest to the routes. The routes have to come last, since a step registered after a
  // route is not reached for it.
  ServerChainTest() {
    router_.Use(Recover());
    router_.Use(RequestId());
    // The sink discards each line: the log step takes part in the chain, but its output is not
    // checked here.
    router_.Use(AccessLog([](std::string_view) {}, false));
    router_.Use(SecurityHeaders());
    router_.Use(Compression());
    // 4,000 equal characters give Compression a body that is worth compressing.
    router_.Get("/big", [](Context& ctx) { ctx.response().Html(std::string(4000, 'x')); });
    router_.Post("/upload", [](Context& ctx) {
      // A missing file part yields null, which is turned into a 400 before f is used.
      const FormFile* f = ctx.request().form().File("file");
      if (f == nullptr) throw HttpError(400, "no file");
      ctx.response().Text(f->fileName + " " + std::to_string(f->size) + " " +
                          std::string(ctx.request().FormValue("title")));
    });
  }

  // Builds a text part "title" and a file part "file" and closes them with --B--. The boundary B
  // has to match the one in the Content-Type that the test sends.
  static std::string multipartBody(const std::string& fileContent) {
    return "--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nQ3 report\r\n"
           "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"q3.pdf\"\r\n"
           "Content-Type: application/pdf\r\n\r\n" +
           fileContent + "\r\n--B--\r\n";
  }

  Router router_;
};

TEST_F(ServerChainTest, ErrorAnswersCarryTheCommonHeaders) {
  TestServer srv(router_);
  Client c(srv.port());
  // No route matches, so the headers checked below can only come from the steps. The id sent by
  // the client is taken over instead of a new one being made.
  const auto res = c.Send("GET", "/nowhere", {{"X-Request-ID", "trace-1"}});
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res.body(), "Cannot GET /nowhere");
  EXPECT_EQ(res["X-Request-ID"], "trace-1");
  EXPECT_EQ(res["X-Frame-Options"], "DENY");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res["Referrer-Policy"], "strict-origin-when-cross-origin");
}

TEST_F(ServerChainTest, CompressedAnswerAndItsHeadAgree) {
  TestServer srv(router_);
  Client c(srv.port());
  const auto get = c.Send("GET", "/big", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(get["Content-Encoding"], "gzip");
  const auto head = c.Send("HEAD", "/big", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head["Content-Encoding"], "gzip");
  // The length in the HEAD answer has to be that of the compressed body, not the 4,000 bytes the
  // handler wrote.
  EXPECT_EQ(head[boost::beast::http::field::content_length], std::to_string(get.body().size()));
  EXPECT_EQ(head.body(), "");
}

TEST_F(ServerChainTest, MultipartUploadLeavesNoTemporaryFiles) {
  TestServer srv(router_);
  Client c(srv.port());
  const testing::HeaderList type{{"Content-Type", "multipart/form-data; boundary=B"}};
  auto res = c.Send("POST", "/upload", type, multipartBody(std::string(200 * 1024, 'p')));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "q3.pdf 204800 Q3 report");
  EXPECT_TRUE(srv.DirEmpty());

  std::string truncated = multipartBody(std::string(200 * 1024, 'p'));
  // The file content is followed by a line break, --B-- and another line break, 2 + 5 + 2 = 9
  // bytes. Cutting 10 also takes the last byte of the file, so its part never ends.
  truncated.resize(truncated.size() - 10);
  res = c.Send("POST", "/upload", type, truncated);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), "Bad Request");
  // The failed upload must clean up just as the successful one did.
  EXPECT_TRUE(srv.DirEmpty());
}

}  // namespace
}  // namespace veridy::http

namespace veridy::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::TestServer;

// Adds a route that makes the parsing visible: it answers with the body size and the number of
// form entries, so "3 1" means three bytes holding one field.
class HardeningTest : public ::testing::Test {
 protected:
  HardeningTest() {
    router_.Get("/hello", [](Context& ctx) { ctx.response().Text("hello"); });
    router_.Post("/echo", [](Context& ctx) {
      const Form& form = ctx.request().form();
      ctx.response().Text(std::to_string(ctx.request().body().size()) + " " +
                          std::to_string(form.values().size() + form.files().size()));
    });
  }
  Router router_;
};

TEST_F(HardeningTest, AmbiguousFramingIs400AndNothingBehindItIsServed) {
  TestServer srv(router_);
  // A complete request placed directly behind the doubtful one. If the server read on along the
  // same connection, the answer to it would bring "hello" into the output.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  // Covers transfer codings other than plain chunked, chunked combined with a length, a repeated
  // Transfer-Encoding, and HTTP/1.1 with no Host or with two.
  for (const std::string head : {
           "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
           "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
           "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
           // a no-break space after the word: Beast does not read that body as chunked
           "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\xC2\xA0\r\n\r\n",
           "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
           "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
           "GET /hello HTTP/1.1\r\n\r\n",
           "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
       }) {
    Client c(srv.port());
    // The zero chunk is an empty chunked body. A server that accepted the head as chunked would
    // find a proper end here and go on to the next request.
    c.WriteRaw(head + "0\r\n\r\n" + smuggled);
    const std::string all = c.ReadToEnd();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 400")) << head << all;
    EXPECT_EQ(all.find("hello"), std::string::npos) << head;
  }
  Client ok(srv.port());
  // The counterpart that must pass: the name of the coding is matched in any case, and a=1 arrives
  // as one chunk of three bytes.
  ok.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n\r\n3\r\na=1\r\n0\r\n\r\n");
  EXPECT_EQ(ok.Read().body(), "3 1");
  Client old(srv.port());  // HTTP/1.0 needs no Host
  old.WriteRaw("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().body(), "hello");
}

TEST_F(HardeningTest, OneByteFieldFloodIsRefusedCheaply) {
  ServerOptions opt;
  // The flood is 60,000 times "a&", or 120,000 bytes, far below this limit. The 413 therefore
  // comes from the number of fields and not from the size.
  opt.bodyLimit = 64 * 1024 * 1024;
  TestServer srv(router_, opt);
  Client c(srv.port());
  std::string flood;
  for (int i = 0; i < 60000; ++i) flood += "a&";
  const auto start = std::chrono::steady_clock::now();
  const auto res = c.Send("POST", "/echo", {{"Content-Type", "application/x-www-form-urlencoded"}}, flood);
  EXPECT_EQ(res.result_int(), 413);
  // Refusing has to be quick as well: one second covers sending, the decision and the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(HardeningTest, APlanThatRefusesTheBodyLeavesItUnreadAndClosesTheConnection) {
  ServerOptions opt;
  std::atomic<int> plans{0};
  // Decides per request, from its header, whether the body is read and up to which size. The
  // counter is atomic because the server calls this while the test thread reads it.
  opt.planBody = [&](const Request& req) {
    ++plans;
    if (req.Header("X-Allowed").empty()) return BodyPlan{.read = false};
    return BodyPlan{.read = true, .limit = 100};
  };
  TestServer srv(router_, opt);
  {
    Client c(srv.port());
    // Announces 1,000,000 bytes and sends 7. The handler still runs, but sees an empty body and no
    // fields.
    c.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 1000000\r\n\r\na=1&b=2");
    const auto res = c.Read();
    EXPECT_EQ(res.body(), "0 0");  // the handler ran without the body
    // The connection cannot be reused: the rest of the unread body would be taken for the next
    // request.
    EXPECT_FALSE(res.keep_alive());
  }
  Client c(srv.port());
  EXPECT_EQ(c.Send("POST", "/echo", {{"X-Allowed", "1"}, {"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=2")
                .body(),
            "7 2");
  // One byte more than the limit of 100 that the plan returned.
  EXPECT_EQ(c.Send("POST", "/echo", {{"X-Allowed", "1"}}, std::string(101, 'x')).result_int(), 413);
  // GET without a body is not asked about.
  Client g(srv.port());
  g.Send("GET", "/hello");
  // The refused, the accepted and the oversized POST make three calls; the GET adds none.
  EXPECT_EQ(plans, 3);
}

TEST_F(HardeningTest, SlowHeadGets408AndASteadyBodyOutlivesTheReadTimeout) {
  ServerOptions opt;
  opt.readTimeout = 300ms;
  // Rate and window together demand 1,000 × 0.2 = 200 bytes per window. The steady client sends
  // about 400 in that time, the trickling one 10 and then nothing.
  opt.bodyMinRate = 1000;  // bytes per second
  opt.bodyRateWindow = 200ms;
  TestServer srv(router_, opt);
  {
    Client slow(srv.port());
    // The head has to be complete within the read timeout. The body is judged by its rate instead,
    // which is why the steady client may take longer.
    slow.WriteRaw("GET /hello HTTP/1.1\r\nHost:");
    EXPECT_TRUE(slow.ReadToEnd().starts_with("HTTP/1.1 408 Request Timeout"));
  }
  {
    // 2,400 bytes over about 1.2 s, four times the read timeout, at twice the minimum rate.
    Client steady(srv.port());
    steady.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2400\r\n\r\n");
    for (int i = 0; i < 24; ++i) {
      std::this_thread::sleep_for(50ms);
      steady.WriteRaw(std::string(100, 'x'));
    }
    // All 24 × 100 bytes arrived. The second number is 0 because the request names no form content
    // type.
    EXPECT_EQ(steady.Read().body(), "2400 0");
  }
  {
    Client trickle(srv.port());
    trickle.WriteRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1200\r\n\r\n");
    trickle.WriteRaw(std::string(10, 'x'));  // then nothing: far below 200 bytes per window
    EXPECT_TRUE(trickle.ReadToEnd().starts_with("HTTP/1.1 408"));
  }
}

TEST_F(HardeningTest, MultipartFilesAreWrittenOnceWhileTheBodyArrives) {
  std::atomic<std::uintmax_t> seen{0};
  router_.Post("/upload", [&](Context& ctx) {
    const FormFile* f = ctx.request().form().File("file");
    // Only the part's own file exists: no spooled copy of the body beside it.
    std::uintmax_t files = 0;
    // Looks into the directory while the request is still in progress, since the file is removed
    // once it is over. A spooled copy of the body beside the part would make this count 2.
    for (const auto& e : std::filesystem::directory_iterator(f->tempPath.parent_path())) {
      (void)e;
      ++files;
    }
    seen = files;
    ctx.response().Text(std::to_string(f->size));
  });
  TestServer srv(router_);
  Client c(srv.port());
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
      std::string(300 * 1024, 'p') + "\r\n--B--\r\n";
  const auto res = c.Send("POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=B"}}, body);
  EXPECT_EQ(res.body(), std::to_string(300 * 1024));
  EXPECT_EQ(seen, 1u);
  EXPECT_TRUE(srv.DirEmpty());
}

TEST_F(HardeningTest, AtTheConnectionCapTheLongestWaitingConnectionMakesRoom) {
  ServerOptions opt;
  opt.maxConnections = 8;
  TestServer srv(router_, opt);
  // Holding the clients in a vector keeps their connections open until the test ends, so only the
  // server can end one.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Client>(srv.port()));
    // Twenty of these against a cap of 8 mean that the server has to drop connections even before
    // the fresh client arrives.
    idle.back()->WriteRaw("GET /hello HTTP/1.1\r\nHo");  // a head that never ends
  }
  const auto start = std::chrono::steady_clock::now();
  Client fresh(srv.port());
  EXPECT_EQ(fresh.Send("GET", "/hello").body(), "hello");
  // Shows that room is made at once: the fresh client does not have to wait until a stalled
  // connection times out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // The first one opened has waited longest, so it has to be among those dropped.
  EXPECT_TRUE(idle.front()->ClosedByPeer());
}

TEST(TrustedProxiesTest, OnlyTrustedPeersNameTheClient) {
  // Accepts ranges, single addresses and IPv6, and ignores blanks around an entry.
  const auto proxies = TrustedProxies::Parse({"10.0.0.0/8", "192.0.2.7", " ::1 "});
  const struct {
    std::string peer;
    std::vector<std::string_view> xff;
    std::string want;
  } cases[] = {
      {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},             // untrusted peer: ignored
      {"10.1.2.3", {}, "10.1.2.3"},                                 // trusted, no header
      {"10.1.2.3", {"198.51.100.1"}, "198.51.100.1"},
      {"10.1.2.3", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"},      // forged left part ignored
      {"10.1.2.3", {"198.51.100.1, 10.9.9.9"}, "198.51.100.1"},     // chain of trusted proxies
      {"192.0.2.7", {"198.51.100.1", "10.0.0.2"}, "198.51.100.1"},  // several fields
      {"10.1.2.3", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5"},             // all trusted: left-most
      {"10.1.2.3", {"garbage, 10.0.0.6"}, "10.0.0.6"},              // stops at what is no address
      {"::1", {"198.51.100.1"}, "198.51.100.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxies.ClientAddress(c.peer, c.xff), c.want) << c.peer;
  EXPECT_TRUE(TrustedProxies{}.empty());
  // With no trusted proxies the header is ignored and the peer itself is the client.
  EXPECT_EQ(TrustedProxies{}.ClientAddress("10.1.2.3", {"198.51.100.1"}), "10.1.2.3");
  // In turn: a prefix longer than 32 bits, no address at all, an empty prefix length and one that
  // is not a number.
  for (const std::string bad : {"10.0.0.0/33", "nonsense", "10.0.0.1/", "1.2.3.4/x"}) {
    EXPECT_THROW(TrustedProxies::Parse({bad}), base::Error) << bad;
  }
}

}  // namespace
}  // namespace veridy::http
