/*
 * Drives HTTP/1.1 load against one IPv4 server and measures what comes back. RunLoad splits the
 * connections over threads that each run their own io_context; they share only the request texts
 * and source addresses, and their results are merged after the joins. Each connection is a
 * coroutine that sends one request, waits for its answer and repeats until the window closes,
 * after which a grace timer bounds the last answers. HoldIdleConnections instead opens connections
 * that fall silent after one answer, and compares the server's process status before and during.
 * Fetch is the single request with a time limit, which the idle measurement also uses as its
 * probe.
 */
#include "load/client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace veridy::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing. An exception
// leaving a detached coroutine would skip the countdown that tells its owner it has finished.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Set on the parsers because Beast's own default limit for a response is lower, and a larger
// answer would end in a read error.
constexpr std::uint64_t kMaxBody = 64 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// How long connections may take to finish their last request once the window closed.
constexpr auto kGrace = std::chrono::seconds(3);
// Without this pause a refused connection would make the loop in connection() spin at full speed.
constexpr auto kReconnectBackoff = std::chrono::milliseconds(20);
// How often a window with an outside stop looks at it.
constexpr auto kStopPoll = std::chrono::milliseconds(1);

// Counts the body's bytes and keeps none of them, so the client's cost per answer does not
// grow with the size of what it measures.
struct CountingBody {
  using value_type = std::uint64_t;

  // Beast calls init once, put for each piece of body that arrives and finish at the end.
  // Returning the full size from put marks the piece as consumed.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& size) : size_(size) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
      size_ = 0;
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      size_ += n;
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    // Refers to the body value inside the message, so parser.get().body() is the byte count.
    value_type& size_;
  };
};

// Takes a literal IPv4 address only: names are not resolved, and make_address_v4 throws on
// anything else.
tcp::endpoint endpointOf(const Target& target) {
  return {asio::ip::make_address_v4(target.host), target.port};
}

// No body is ever sent, so methods other than GET announce a length of zero. There is no
// Connection header, which in HTTP/1.1 means the connection stays open.
std::string requestText(const Target& target, const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: " + target.host + ":" +
         std::to_string(target.port) + "\r\nUser-Agent: veridy-load\r\nAccept: */*\r\n" +
         (method == "GET" ? "" : "Content-Length: 0\r\n") + "\r\n";
}

std::string requestText(const Target& target) {
  return requestText(target, "GET", target.path);
}

// Rounds down: 1,999 ns becomes 1.
std::uint64_t micros(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

struct Window {
  Clock::time_point start;
  Clock::time_point end;
};

// What all threads of one run take turns on: the request texts and the source addresses.
class Shared {
 public:
  // A non-empty list of paths replaces the target's own path. The texts do not change after
  // construction, so threads may read them without a lock and hold a reference across a co_await.
  explicit Shared(const LoadOptions& options) : sourceBase_(options.sourceBase.value_or(0)) {
    if (options.paths.empty()) {
      requests_.push_back(requestText(options.target, options.method, options.target.path));
    } else {
      for (const auto& path : options.paths)
        requests_.push_back(requestText(options.target, options.method, path));
    }
  }

  // Deals the requests out in turn over all threads: with three paths, calls 0, 1, 2, 3 get texts
  // 0, 1, 2, 0.
  const std::string& nextRequest() {
    return requests_[nextRequest_.fetch_add(1) % requests_.size()];
  }

  // The next unused source address; nullopt once 127.255.255.254 has been handed out.
  std::optional<asio::ip::address_v4> nextSource() {
    for (;;) {
      const std::uint64_t a = std::uint64_t{sourceBase_} + nextSource_.fetch_add(1);
      if ((a >> 24) != 127) return std::nullopt;
      const auto host = a & 0xFF;
      if (host != 0 && host != 0xFF) return asio::ip::address_v4(static_cast<std::uint32_t>(a));
    }
  }

 private:
  std::vector<std::string> requests_;
  std::uint32_t sourceBase_;
  std::atomic<std::uint64_t> nextRequest_{0};
  std::atomic<std::uint64_t> nextSource_{0};
};

// One thread's share of the load: its own io_context, counters and histogram, merged after
// the run so that recording a request takes no lock.
class LoadThread {
 public:
  LoadThread(const LoadOptions& options, Shared& shared, std::size_t connections, Window window)
      : endpoint_(endpointOf(options.target)),
        shared_(shared),
        bindSource_(options.sourceBase.has_value()),
        perSource_(std::max<std::size_t>(1, options.perSource)),
        expectBytes_(options.expectBytes),
        expectStatus_(options.expectStatus),
        stop_(options.stop),
        connections_(connections),
        window_(window),
        ioc_(1),
        grace_(ioc_) {}

  void Run() {
    for (std::size_t i = 0; i < connections_; ++i) {
      // Counted before the coroutine starts; each connection takes itself off again as its last
      // act, and the one that reaches zero cancels the grace timer.
      ++active_;
      asio::co_spawn(ioc_, connection(), asio::detached);
    }
    asio::steady_timer stop(ioc_, window_.end);
    if (stop_ == nullptr) {
      stop.async_wait([this](beast::error_code) { stopping_ = true; });
    } else {
      asio::co_spawn(ioc_, watchStop(), asio::detached);
    }
    armGrace();
    // Returns when no work is left, normally once the last connection has cancelled the grace
    // timer, or when that timer fires and stops the context.
    ioc_.run();
  }

  // Written only by the thread inside Run, so it may be read once that thread has been joined.
  LoadResult result;

 private:
  // One connection's life: connect if needed, send, read, judge, repeat. Every failure path counts
  // an error and goes back to the loop's head, where stopping_ is looked at again.
  asio::awaitable<void> connection() {
    tcp::socket socket(ioc_);
    beast::flat_buffer buffer;
    // Beast reads no more than the buffer's free capacity at a time; an empty buffer would make
    // every body arrive in 512-byte reads and turn the client into the bottleneck.
    buffer.reserve(kReadBuffer);
    bool open = false;
    std::size_t onThisSource = 0;
    while (!stopping_) {
      // With perSource_ at 1 every request gets a new connection from a new address; with 3, the
      // fourth request is the first to move on.
      if (open && bindSource_ && onThisSource >= perSource_) {
        beast::error_code ignored;
        socket.close(ignored);
        open = false;
      }
      if (!open) {
        // A failed bind leaves the socket open, and opening it again would fail, so each attempt
        // starts from a fresh one.
        socket = tcp::socket(ioc_);
        if (bindSource_) {
          const auto source = shared_.nextSource();
          beast::error_code bec;
          if (source) {
            socket.open(tcp::v4(), bec);
            // Port 0 leaves the choice of local port to the kernel.
            if (!bec) socket.bind(tcp::endpoint(*source, 0), bec);
          }
          if (!source || bec) {
            // Out of addresses or refused by the kernel: a client failure, counted as an error.
            ++result.errors;
            asio::steady_timer backoff(ioc_, kReconnectBackoff);
            co_await backoff.async_wait(kTuple);
            continue;
          }
          ++result.sources;
          onThisSource = 0;
        }
        // Opens the socket itself when it is still closed, which is why only the bound case calls
        // open above.
        auto [cec] = co_await socket.async_connect(endpoint_, kTuple);
        if (cec) {
          ++result.errors;
          asio::steady_timer backoff(ioc_, kReconnectBackoff);
          co_await backoff.async_wait(kTuple);
          continue;
        }
        socket.set_option(tcp::no_delay(true));
        // Bytes left over from the previous connection would otherwise be parsed as the start of
        // the next answer.
        buffer.clear();
        open = true;
      }
      const std::string& request = shared_.nextRequest();
      ++onThisSource;
      // Taken after connecting, so the latency covers sending and answering but not the
      // connection's set-up.
      const auto sent = Clock::now();
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
      // A Beast parser handles a single message, so each answer needs a new one.
      bhttp::response_parser<CountingBody> parser;
      parser.body_limit(kMaxBody);
      beast::error_code rec;
      if (!wec)
        std::tie(rec, std::ignore) = co_await bhttp::async_read(socket, buffer, parser, kTuple);
      const auto done = Clock::now();
      // The stream's position is unknown after a failed write or read, so the connection cannot be
      // reused. Errors are counted during warm-up and grace too, unlike requests.
      if (wec || rec) {
        ++result.errors;
        beast::error_code ignored;
        socket.close(ignored);
        open = false;
        continue;
      }
      const auto& answer = parser.get();
      const bool ok =
          answer.result_int() == expectStatus_ && (!expectBytes_ || answer.body() == *expectBytes_);
      // An unexpected status or size leaves the connection open, as the answer was read to its
      // end.
      if (!ok) {
        ++result.errors;
      } else if (sent >= window_.start && done <= window_.end) {
        // A request counts only if it both starts and ends inside the window; one sent 1 ms before
        // the start is neither a request nor an error.
        ++result.requests;
        result.latency.Record(micros(done - sent));
      }
      // The server announced that it will close; this is counted apart from the errors, and the
      // next round connects again.
      if (!parser.keep_alive()) {
        ++result.reconnects;
        beast::error_code ignored;
        socket.close(ignored);
        open = false;
      }
    }
    beast::error_code ignored;
    socket.close(ignored);
    if (--active_ == 0) grace_.cancel();
  }

  // May be called again with an earlier window end: expires_at cancels the pending wait, whose
  // handler then sees an error code and returns without stopping anything.
  void armGrace() {
    grace_.expires_at(window_.end + kGrace);
    grace_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      // Whoever has not counted itself off by now is still waiting for an answer; stop() abandons
      // those coroutines.
      result.unfinished = active_;
      ioc_.stop();
    });
  }

  // Closes the window early when the outside stop turns true; requests that finish after that
  // are not counted, like those after a window's planned end.
  asio::awaitable<void> watchStop() {
    asio::steady_timer tick(ioc_);
    while (!stop_->load() && Clock::now() < window_.end) {
      tick.expires_after(kStopPoll);
      co_await tick.async_wait(kTuple);
    }
    // The end only ever moves earlier, and connections compare against the new value from here on.
    window_.end = std::min(window_.end, Clock::now());
    stopping_ = true;
    // With no connection left, nobody would cancel a newly armed timer, and Run would last the
    // whole grace period.
    if (active_ > 0) armGrace();
  }

  tcp::endpoint endpoint_;
  Shared& shared_;
  bool bindSource_;
  std::size_t perSource_;
  std::optional<std::uint64_t> expectBytes_;
  unsigned expectStatus_;
  const std::atomic<bool>* stop_;
  std::size_t connections_;
  Window window_;
  asio::io_context ioc_;
  asio::steady_timer grace_;
  // Plain, not atomic: only handlers and coroutines on this thread's io_context touch it. The flag
  // set from outside is stop_.
  bool stopping_ = false;
  std::size_t active_ = 0;
};

// The crowd of idle connections; every member sends one request and then stays silent.
class IdleCrowd {
  // First, so that it outlives the sockets below.
  asio::io_context ioc_{1};

 public:
  explicit IdleCrowd(const Target& target)
      : endpoint_(endpointOf(target)), request_(requestText(target)), deadline_(ioc_) {}

  // Starts all connections at once and returns when each has succeeded or failed, or at the
  // timeout, which applies to the crowd as a whole.
  void Open(std::size_t n, std::chrono::milliseconds timeout) {
    pending_ = n;
    for (std::size_t i = 0; i < n; ++i) asio::co_spawn(ioc_, openOne(), asio::detached);
    deadline_.expires_after(timeout);
    deadline_.async_wait([this](beast::error_code ec) {
      if (!ec) ioc_.stop();
    });
    ioc_.run();
    failed += pending_;  // still not answered when the deadline struck
  }

  // Holding the sockets here keeps the connections open until the crowd is destroyed.
  std::vector<tcp::socket> sockets;
  std::size_t failed = 0;

 private:
  asio::awaitable<void> openOne() {
    tcp::socket socket(ioc_);
    bool ok = false;
    auto [cec] = co_await socket.async_connect(endpoint_, kTuple);
    if (!cec) {
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request_), kTuple);
      if (!wec) {
        beast::flat_buffer buffer;
        bhttp::response_parser<CountingBody> parser;
        auto [rec, read] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
        // An answer that announces a close does not qualify, because that connection would not
        // stay idle but go away.
        ok = !rec && parser.get().result_int() == 200 && parser.keep_alive();
      }
    }
    if (ok) {
      // Moved out because the local socket would close when this coroutine ends.
      sockets.push_back(std::move(socket));
    } else {
      ++failed;
    }
    if (--pending_ == 0) deadline_.cancel();
  }

  tcp::endpoint endpoint_;
  std::string request_;
  asio::steady_timer deadline_;
  std::size_t pending_ = 0;
};

// The initial text survives only if the time runs out, since fetchOnce overwrites it on each error
// it meets.
struct FetchOutcome {
  std::optional<FetchResult> result;
  std::string failure = "no answer within the time limit";
};

// Endpoint and request are taken by value: the coroutine first runs inside run_for, when the
// caller's temporaries are gone. What out points to must outlive that run.
asio::awaitable<void> fetchOnce(tcp::endpoint endpoint, std::string request, FetchOutcome* out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(endpoint, kTuple);
  if (cec) {
    out->failure = cec.message();
    co_return;
  }
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (wec) {
    out->failure = wec.message();
    co_return;
  }
  beast::flat_buffer buffer;
  buffer.reserve(kReadBuffer);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxBody);
  auto [rec, read] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
  if (rec) {
    out->failure = rec.message();
    co_return;
  }
  // Any status counts as a result here; judging it is left to the caller.
  out->result = FetchResult{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

}  // namespace

LoadResult RunLoad(const LoadOptions& options) {
  // More threads than connections would leave some with nothing to do; the outer max keeps at
  // least one.
  const std::size_t threads =
      std::max<std::size_t>(1, std::min(options.threads, options.connections));
  // Threads get a moment to connect before the warm-up starts counting down.
  const auto start = Clock::now() + std::chrono::milliseconds(50) + options.warmup;
  const Window window{start, start + options.duration};

  Shared shared(options);
  std::vector<std::unique_ptr<LoadThread>> parts;
  for (std::size_t i = 0; i < threads; ++i) {
    // The remainder goes to the first threads: 10 connections on 4 threads give 3, 3, 2, 2.
    const std::size_t share =
        options.connections / threads + (i < options.connections % threads ? 1 : 0);
    parts.push_back(std::make_unique<LoadThread>(options, shared, share, window));
  }
  std::vector<std::thread> running;
  // Captures a reference into parts, which must therefore not grow or move until the joins.
  for (auto& part : parts) running.emplace_back([&part] { part->Run(); });

  std::this_thread::sleep_until(window.start);
  // CPU time is read at the window's two edges, before the joins, so that warm-up and grace stay
  // out of it. Without a server pid both readings are 0.
  const double serverBefore = options.serverPid > 0 ? ReadCpuSeconds(options.serverPid) : 0;
  const double clientBefore = OwnCpuSeconds();
  if (options.stop == nullptr) {
    std::this_thread::sleep_until(window.end);
  } else {
    while (!options.stop->load() && Clock::now() < window.end)
      std::this_thread::sleep_for(kStopPoll);
  }
  // The real end, earlier than planned if the outside stop came first; the rate's divisor must
  // match it.
  const auto end = std::min(window.end, Clock::now());
  const double serverAfter = options.serverPid > 0 ? ReadCpuSeconds(options.serverPid) : 0;
  const double clientAfter = OwnCpuSeconds();
  // The results are unlocked, so no part may be read before its thread has ended.
  for (auto& t : running) t.join();

  LoadResult total;
  for (const auto& part : parts) {
    total.requests += part->result.requests;
    total.errors += part->result.errors;
    total.reconnects += part->result.reconnects;
    total.unfinished += part->result.unfinished;
    total.sources += part->result.sources;
    total.latency.Merge(part->result.latency);
  }
  total.seconds = std::chrono::duration<double>(end - window.start).count();
  total.serverCpuSeconds = serverAfter - serverBefore;
  total.clientCpuSeconds = clientAfter - clientBefore;
  return total;
}

// The order matters: the first status is read before any connection exists, the second after the
// settling time with all of them open, and the probe then shows whether the server still answers
// beside the crowd.
IdleResult HoldIdleConnections(const IdleOptions& options) {
  IdleResult result;
  result.before = ReadProcStatus(options.serverPid);
  IdleCrowd crowd(options.target);
  crowd.Open(options.connections, std::chrono::seconds(20));
  result.opened = crowd.sockets.size();
  result.failed = crowd.failed;
  std::this_thread::sleep_for(options.settle);
  result.during = ReadProcStatus(options.serverPid);

  const auto sent = Clock::now();
  try {
    result.probeOk = Fetch(options.target, std::chrono::seconds(5)).status == 200;
  } catch (const std::exception&) {
    result.probeOk = false;
  }
  // Includes the probe's connection set-up, and on failure the time until it gave up.
  result.probeMicros = micros(Clock::now() - sent);
  return result;  // the crowd's sockets close here
}

// Throws if connecting, sending or reading fails or the time runs out, but not for an error
// status. run_for returns early once the coroutine has finished.
FetchResult Fetch(const Target& target, std::chrono::milliseconds timeout) {
  asio::io_context ioc(1);
  FetchOutcome outcome;
  asio::co_spawn(ioc, fetchOnce(endpointOf(target), requestText(target), &outcome), asio::detached);
  ioc.run_for(timeout);
  if (!outcome.result) {
    throw std::runtime_error("GET " + target.path + " on port " + std::to_string(target.port) +
                             ": " + outcome.failure);
  }
  return *outcome.result;
}

std::uint32_t ParseLoopbackAddress(const std::string& text) {
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(text, ec);
  if (ec || (address.to_uint() >> 24) != 127)
    throw std::invalid_argument("not an address in 127.0.0.0/8: " + text);
  return address.to_uint();
}

// Binding to port 0 makes the system pick an unused port. The acceptor closes on return, so
// nothing reserves the port until the caller binds it.
std::uint16_t FreePort() {
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace veridy::bench
