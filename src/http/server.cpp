/*
 * Accepts IPv4 connections on one strand and runs each as a session coroutine on a strand of its
 * own, which reads a head, takes in the body, has the router fill a response and writes it,
 * looping while keep-alive holds. The accept loop, the sessions and shutdown meet in the
 * connection map guarded by mu_ and in the atomic stopping_; other threads reach a live socket by
 * posting to its strand. bind must precede serve. Stopping raises the flag, closes sockets, waits
 * for the map to empty, then stops the io_context and joins its threads; the destructor joins the
 * worker pool last.
 */
#include "http/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <map>
#include <optional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "http/cookie.h"
#include "http/http_error.h"
#include "http/request_head.h"

namespace veridy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Makes co_await yield the error code as the first tuple element instead of throwing, so timeouts
// and disconnects are handled as ordinary branches.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kTrimAfterBytes = std::size_t{512} * 1024;
constexpr rlim_t kReservedDescriptors = 64;

// Runs `fn` on the worker pool and resumes the awaiting coroutine on its own executor.
template <typename F>
auto runOnPool(asio::thread_pool& pool, F fn) {
  // The work runs on a pool thread, but the completion is posted to the handler's associated
  // executor, so the coroutine never resumes on the pool and keeps its strand guarantees. An
  // exception is carried across as an exception_ptr, which use_awaitable rethrows at the co_await.
  // The coroutine stays suspended meanwhile, so work may hold references into its frame.
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&pool](auto handler, F work) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr error;
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(
              ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// Turns CR, LF and NUL into spaces so that a value cannot end its header line and start another:
// "a\r\nb" becomes "a", two spaces, "b".
std::string cleanFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Framing headers are dropped because serveOne sets them itself from the real body size and its
// keep-alive decision; a handler's copy could contradict what is sent. The caller must therefore
// still set the length and keep_alive on the result.
template <typename Body>
void copyHeaders(bhttp::response<Body>& out, Response& res) {
  const std::string_view reason = StatusText(res.status());
  out.result(static_cast<unsigned>(res.status()));
  if (!reason.empty()) out.reason(reason);
  for (const auto& [name, value] : res.headers().fields()) {
    if (base::AsciiEqualFold(name, "Content-Length") ||
        base::AsciiEqualFold(name, "Transfer-Encoding") ||
        base::AsciiEqualFold(name, "Connection")) {
      continue;
    }
    // insert, unlike set, keeps repeated names, so several Set-Cookie fields all reach the client.
    out.insert(cleanFieldValue(name), cleanFieldValue(value));
  }
  if (!res.headers().Has("Date")) out.set(bhttp::field::date, HttpDate(base::Now()));
}

}  // namespace

// Where a connection is in its life; read by the acceptor (another strand) to pick one to
// make room, hence atomic.
enum class Phase : int { kWaiting, kHead, kBusy };

// State of one client connection, shared by its session, the map of open connections and posted
// close handlers. stream must stay declared before watchdog, whose initializer takes the executor
// from it; that puts the timer handler on the connection's strand.
struct Connection {
  explicit Connection(tcp::socket socket)
      : stream(std::move(socket)), watchdog(stream.get_executor()) {}
  beast::tcp_stream stream;
  // Read deadlines that leave the socket open (unlike the stream's own timeout), so that a
  // request cut for slowness can still be told so.
  asio::steady_timer watchdog;
  // Number of the current watch; a timer handler carrying an older number does nothing.
  std::uint64_t watchGeneration = 0;
  // Set by the watchdog handler and cleared only by arming, so it can still be read after
  // disarmWatchdog.
  bool timedOut = false;
  bool busy = false;  // touched only on the connection's strand
  // Differs from busy while a head is being read: busy already protects the connection from an
  // idle-only close, but kHead still lets admitConnection evict it.
  std::atomic<Phase> phase{Phase::kWaiting};
};

namespace {

// Starts a deadline for the next read. On expiry it cancels the pending operation, which then
// completes with an error, and timedOut tells that case from a disconnect. The handler holds only
// a weak pointer, so a pending timer does not prolong the connection's life.
void armWatchdog(const std::shared_ptr<Connection>& conn,
                 std::chrono::steady_clock::time_point deadline) {
  conn->timedOut = false;
  // Switches off the stream's own timeout, which would close the socket and leave no way to send
  // the 408.
  conn->stream.expires_never();
  const std::uint64_t generation = ++conn->watchGeneration;
  conn->watchdog.expires_at(deadline);
  conn->watchdog.async_wait(
      [weak = std::weak_ptr<Connection>(conn), generation](const beast::error_code& ec) {
        const auto c = weak.lock();
        if (ec || !c || c->watchGeneration != generation) return;
        c->timedOut = true;
        beast::error_code ignored;
        c->stream.socket().cancel(ignored);
      });
}

// Cancelling cannot recall a handler already queued with success, so the generation moves on as
// well; otherwise that late handler would cancel an unrelated later operation.
void disarmWatchdog(Connection& conn) {
  ++conn.watchGeneration;
  conn.watchdog.cancel();
}

// Reduces "Multipart/Form-Data; boundary=x" to "multipart/form-data". Without a semicolon find
// gives npos and the whole value is kept.
std::string mediaTypeOf(std::string_view contentType) {
  return base::AsciiLower(base::TrimSpace(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

class Server::Impl {
 public:
  // The initializers rely on member order: workers_ reads opts_, and acceptor_ needs ioc_. A
  // workerThreads of 0 becomes 1, since a pool without threads would leave posted requests waiting
  // forever.
  Impl(ServerOptions options, const Router& router)
      : opts_(std::move(options)),
        router_(router),
        workers_(opts_.workerThreads == 0 ? 1 : opts_.workerThreads),
        acceptor_(asio::make_strand(ioc_)) {}

  // Failing to stop would leave threads running on the state destroyed next: end the process.
  ~Impl() {
    // The order matters: the I/O threads end first, then the pool join waits for running and
    // queued requests, which still refer to suspended coroutine frames. Those frames are destroyed
    // afterwards, with the io_context. After a completed shutdown joinIo returns at once.
    try {
      hardStop();
      joinIo();
      workers_.join();
    } catch (...) {
      std::terminate();
    }
  }

  void bind(std::string_view address);
  void serve();
  std::uint16_t port() const { return port_.load(); }
  std::string boundAddress() const { return bound_; }
  std::size_t openConnections() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  void wait();
  void shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  // With no prefixes configured this is false for every path and all requests go to the pool.
  bool servesInline(std::string_view path) const {
    for (const std::string& prefix : opts_.inlinePrefixes) {
      if (base::AsciiStartsWithFold(path, prefix)) return true;
    }
    return false;
  }

  // Keeps the set of open connections current for the lifetime of one session coroutine.
  class Registration {
   public:
    // Ids grow in registration order, so walking the map visits the oldest connection first.
    Registration(Impl& impl, std::shared_ptr<Connection> conn) : impl_(impl) {
      std::lock_guard lock(impl_.mu_);
      id_ = impl_.nextId_++;
      impl_.conns_.emplace(id_, std::move(conn));
    }
    // Runs on every way out of the session, exceptions included, and wakes a shutdown that waits
    // for the map to become empty.
    ~Registration() {
      std::lock_guard lock(impl_.mu_);
      impl_.conns_.erase(id_);
      impl_.cv_.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Impl& impl_;
    std::uint64_t id_ = 0;
  };

  asio::awaitable<void> acceptLoop();
  // Makes room for one more connection; false when every open one is busy with a request.
  bool admitConnection();
  std::string refusalAnswer() const;
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<bool> serveOne(std::shared_ptr<Connection> conn, beast::flat_buffer& buffer,
                                 std::string peer);
  asio::awaitable<void> sendStatus(Connection& conn, int status, std::string_view body = {});
  void logTimeout(std::string_view peer, std::string_view method, std::string_view target,
                  std::string_view reason) const;
  asio::awaitable<void> lingeringClose(Connection& conn);
  void closeConnections(bool idleOnly);
  void hardStop();
  void joinIo();

  ServerOptions opts_;
  const Router& router_;

  // Declared before the io_context: coroutine frames it destroys still deregister here.
  std::mutex mu_;
  // Serves two conditions, conns_ being empty in shutdown and stopped_ in wait, hence notify_all
  // at each change.
  std::condition_variable cv_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> conns_;
  std::uint64_t nextId_ = 0;
  bool stopped_ = false;  // I/O threads joined

  std::size_t connectionCap_ = 0;  // 0: none
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint16_t> port_{0};
  std::string bound_;  // written by bind, before anyone may read it
  // Each request gets a token from this source; only hardStop requests the stop, so a graceful
  // shutdown leaves handlers undisturbed.
  std::stop_source cancel_;
  asio::thread_pool workers_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> ioThreads_;
};

void Server::Impl::bind(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    throw base::Error("listen " + std::string(address) + ": missing port");
  }
  const std::string host(address.substr(0, colon));
  const std::string portText(address.substr(colon + 1));
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), 0);
  } else {
    auto ip = asio::ip::make_address_v4(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(tcp::v4(), host, "", ec);
      if (ec || results.empty()) {
        throw base::Error("listen tcp4 " + std::string(address) + ": " +
                          (ec ? ec.message() : "no IPv4 address"));
      }
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(ip, 0);
    }
  }
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(portText, &used);
    // The used count rejects trailing text: for "80x" stoul returns 80 but consumes 2 of 3
    // characters. An empty port makes stoul itself throw, and all these cases end in the same
    // error below.
    if (used != portText.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    throw base::Error("listen tcp4 " + std::string(address) + ": invalid port");
  }
  endpoint.port(static_cast<std::uint16_t>(port));

  auto fail = [&](const beast::error_code& e) {
    throw base::Error("listen tcp4 " + std::string(address) + ": " + e.message());
  };
  acceptor_.open(tcp::v4(), ec);
  if (ec) fail(ec);
  // Lets a restarted server take the port while old connections linger in TIME_WAIT. The result is
  // not checked, as bind overwrites ec, so failing to set the option does not stop startup.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) fail(ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec);
  // Read back from the socket because a requested port 0 is replaced by the one the kernel picked.
  port_ = acceptor_.local_endpoint().port();
  bound_ = acceptor_.local_endpoint().address().to_string() + ":" + std::to_string(port_.load());
  connectionCap_ = opts_.maxConnections;
  rlimit files{};
  // A soft limit of 1024 allows (1024 - 64) / 2 = 480 connections; at 128 or below the value is
  // 16. If the limit is unlimited or cannot be read, the configured maximum stands alone.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Each connection may hold a second descriptor (a spooled body, a part, a file being
    // served); the rest is for the database, logs and the listener.
    const auto byDescriptors =
        files.rlim_cur > kReservedDescriptors * 2
            ? static_cast<std::size_t>((files.rlim_cur - kReservedDescriptors) / 2)
            : std::size_t{16};
    // The smaller of the two wins: a configured 1000 with 480 from the descriptors gives 480, and
    // so does a configured 0.
    if (connectionCap_ == 0 || byDescriptors < connectionCap_) connectionCap_ = byDescriptors;
  }
}

void Server::Impl::serve() {
  // Must be spawned before the threads start: io_context::run returns as soon as there is no work,
  // so the threads would end at once.
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [](const std::exception_ptr&) {});
  const std::size_t n = opts_.ioThreads == 0 ? 1 : std::min<std::size_t>(opts_.ioThreads, 2);
  for (std::size_t i = 0; i < n; ++i) ioThreads_.emplace_back([this] { ioc_.run(); });
}

// Returns once joinIo has joined the I/O threads, not when shutdown merely begins.
void Server::Impl::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
}

// Copies the pointers under the lock and posts each close to the connection's strand, since its
// coroutine may be using the socket. The pending operation then fails and the session unwinds by
// itself. Callers set stopping_ first, so a session that registers after the copy sees the flag
// before its first read.
void Server::Impl::closeConnections(bool idleOnly) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) conns.push_back(c);
  }
  for (auto& c : conns) {
    asio::post(c->stream.get_executor(), [c, idleOnly] {
      if (idleOnly && c->busy) return;  // finishes its request, then sees stopping_
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.socket().close(ignored);
    });
  }
}

void Server::Impl::shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    // A repeated call after a completed stop does nothing.
    if (stopped_) return;
  }
  stopping_ = true;
  if (ioThreads_.empty()) {
    // Bound but never served: no I/O thread would close the listener, and nothing was accepted.
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  // With threads running, the listener has to be closed on its own strand, where async_accept is
  // pending; that accept then completes and acceptLoop sees the closed acceptor.
  asio::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  closeConnections(true);
  bool finished = false;
  {
    std::unique_lock lock(mu_);
    finished = cv_.wait_until(lock, deadline, [this] { return conns_.empty(); });
  }
  // Past the deadline the remaining requests are cancelled and closed. The throw comes after
  // joinIo, so the I/O side has stopped even when the caller gets the exception.
  if (!finished) hardStop();
  joinIo();
  if (!finished) throw ShutdownDeadlineError();
}

// Queues the closes and returns without waiting; joinIo must follow to end the threads. The stop
// request reaches handlers that watch their request's token.
void Server::Impl::hardStop() {
  stopping_ = true;
  cancel_.request_stop();
  closeConnections(false);
  asio::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
}

void Server::Impl::joinIo() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  // Coroutines still waiting for a worker can only finish after it returns; the I/O threads
  // do not wait for them.
  ioc_.stop();
  // mu_ is not held while joining, because a session ending on an I/O thread needs it to
  // deregister and the join would deadlock. A call made from an I/O thread skips itself, as a
  // thread cannot join itself.
  for (auto& t : ioThreads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    // Each accepted socket gets a fresh strand, so with two I/O threads one connection's
    // coroutine, timer and posted closes still never run at the same time.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kTuple);
    if (stopping_ || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer timer(acceptor_.get_executor(), std::chrono::milliseconds(50));
      co_await timer.async_wait(kTuple);
      continue;
    }
    if (!admitConnection()) {
      // Written without waiting: a full send buffer on a fresh socket is not worth a coroutine.
      const std::string answer = refusalAnswer();
      beast::error_code ignored;
      // Makes write_some return an error rather than block the accept loop when the client's
      // buffer has no room.
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(answer), ignored);
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      socket.close(ignored);
      continue;
    }
    // Taken before the call because the same argument list moves the socket away.
    auto ex = socket.get_executor();
    // Receives whatever escaped the session. The connection is already deregistered by then, so
    // logging is all that is left to do.
    asio::co_spawn(ex, session(std::move(socket)), [](const std::exception_ptr& e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        log::Error("connection failed", {{"error", err}});
      } catch (...) {
      }
    });
  }
}

// True means the newcomer may be served, even though an evicted connection leaves the map only
// when its coroutine unwinds; the map can thus briefly exceed the cap by the new arrival.
bool Server::Impl::admitConnection() {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mu_);
    if (connectionCap_ == 0 || conns_.size() < connectionCap_) return true;
    // The map is in accept order: the first one still without a request has waited longest.
    for (const auto& [id, c] : conns_) {
      if (c->phase.load() != Phase::kBusy) {
        victim = c;
        break;
      }
    }
  }
  if (!victim) return false;
  victim->phase = Phase::kBusy;  // not chosen twice
  asio::post(victim->stream.get_executor(), [victim] {
    beast::error_code ignored;
    victim->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    victim->stream.socket().close(ignored);
  });
  return true;
}

// The fixed length 19 is that of "Service Unavailable" (7 + 1 + 11) and must change together with
// the text. The blank line that ends the head is the "\r\n" in front of it.
std::string Server::Impl::refusalAnswer() const {
  std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " +
                       std::string(kTextPlain) + "\r\nContent-Length: 19\r\nConnection: close\r\n";
  for (const auto& [name, value] : opts_.statusHeaders) answer += name + ": " + value + "\r\n";
  answer += "\r\nService Unavailable";
  return answer;
}

void Server::Impl::logTimeout(std::string_view peer, std::string_view method,
                              std::string_view target, std::string_view reason) const {
  // The path is cut at the question mark, which keeps query strings out of the log.
  log::Warn("request timed out", {{"ip", peer},
                                  {"method", method},
                                  {"path", target.substr(0, target.find('?'))},
                                  {"reason", reason}});
}

// conn is declared before registration, so the entry leaves the map while this coroutine still
// holds the connection. The loop ends on shutdown, on a failed read, or when serveOne reports that
// the connection cannot be reused.
asio::awaitable<void> Server::Impl::session(tcp::socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  Registration registration(*this, conn);
  beast::error_code ec;
  const auto remote = conn->stream.socket().remote_endpoint(ec);
  const std::string peer = ec ? std::string() : remote.address().to_string();
  beast::flat_buffer buffer;
  bool first = true;
  while (!stopping_) {
    conn->busy = false;
    conn->phase = Phase::kWaiting;
    // Bytes left over from the previous read belong to a pipelined next request, so there is
    // nothing to wait for. Otherwise the first bytes are read here and kept in the buffer for the
    // parser, which lets the head deadline start only once the client has begun to send.
    if (buffer.size() == 0) {
      // Waiting for the next request costs no thread; only the idle timeout bounds it.
      conn->stream.expires_after(first ? opts_.readTimeout : opts_.idleTimeout);
      auto [rec, n] = co_await conn->stream.async_read_some(buffer.prepare(4096), kTuple);
      if (rec) break;
      buffer.commit(n);
    }
    // No suspension lies between the finished read and this line, so an idle-only close on the
    // strand cannot slip in once a request has begun.
    conn->busy = true;
    first = false;
    if (!co_await serveOne(conn, buffer, peer)) break;
  }
  disarmWatchdog(*conn);
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn->stream.socket().close(ec);
}

// Handles one request and returns true only if the connection can carry another. An answer sent
// through sendStatus ends the connection, so each such path returns false.
asio::awaitable<bool> Server::Impl::serveOne(std::shared_ptr<Connection> connPtr,
                                             beast::flat_buffer& buffer, std::string peer) {
  Connection& conn = *connPtr;
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opts_.headerLimit));
  parser.body_limit(opts_.bodyLimit);
  conn.phase = Phase::kHead;
  armWatchdog(connPtr, std::chrono::steady_clock::now() + opts_.readTimeout);

  auto [ec, n] = co_await bhttp::async_read_header(conn.stream, buffer, parser, kTuple);
  disarmWatchdog(conn);
  conn.phase = Phase::kBusy;
  if (conn.timedOut) {
    logTimeout(peer, "", "", "request head incomplete after the read timeout");
    co_await sendStatus(conn, 408);
    co_return false;
  }
  HeadVerdict verdict = CheckRequestHead(ec, parser.get());
  // An empty target means the request is not to be served; a status of 0 then closes without an
  // answer.
  if (verdict.target.empty()) {
    if (verdict.status != 0) co_await sendStatus(conn, verdict.status);
    co_return false;
  }
  std::string target = std::move(verdict.target);

  const auto& hdr = parser.get();
  const bool keepAlive = hdr.keep_alive();
  const unsigned version = hdr.version();
  Request::Init init;
  init.method = std::string(hdr.method_string());
  init.target = std::move(target);
  std::vector<std::string_view> forwardedFor;
  for (const auto& field : hdr) {
    init.headers.Add(field.name_string(), field.value());
    // Repeated X-Forwarded-For fields are collected in order of arrival as views into the parser's
    // header, which outlives their use here.
    if (base::AsciiEqualFold(field.name_string(), "X-Forwarded-For")) {
      forwardedFor.push_back(field.value());
    }
  }
  // With no trusted proxies the forwarded header has no influence and the socket's peer address is
  // the client.
  init.clientAddress = opts_.trustedProxies.empty()
                           ? std::move(peer)
                           : opts_.trustedProxies.ClientAddress(peer, forwardedFor);
  init.tempDir = opts_.tempDir;
  init.formLimits = opts_.formLimits;
  init.stop = cancel_.get_token();
  // Held in an optional so that it can be destroyed before the answer is written; client must not
  // be used after that reset.
  std::optional<Request> request(std::in_place, std::move(init));
  const std::string& client = request->clientAddress();

  // From here on the connection ends after this answer whenever the body was not read to its
  // end: what follows on the wire is not a request.
  bool bodyUnread = false;
  if (!parser.is_done()) {
    const BodyPlan plan = opts_.planBody ? opts_.planBody(*request) : BodyPlan{};
    // The plan can only tighten the server limit: a planned 10 MiB under a bodyLimit of 4 MiB
    // gives 4 MiB.
    const std::uint64_t limit = std::min(plan.limit, opts_.bodyLimit);
    if (!plan.read) {
      bodyUnread = true;
    } else if (parser.content_length() && *parser.content_length() > limit) {
      // A declared length over the limit is refused before any body is read. A chunked body
      // declares none, so the running total in the loop catches it.
      co_await sendStatus(conn, 413);
      co_return false;
    }

    std::optional<MultipartFormReader> multipart;
    if (!bodyUnread) {
      const std::string_view contentType = request->Header("Content-Type");
      if (mediaTypeOf(contentType) == "multipart/form-data") {
        try {
          multipart.emplace(MultipartBoundary(contentType), opts_.tempDir, opts_.formLimits.multipart);
        } catch (const MalformedBodyError&) {
          // The error is stored on the request instead of answered here, so the router still runs
          // and its handlers decide what to say.
          request->SetFormError(std::current_exception());
          bodyUnread = true;
        }
      }
    }

    // The go-ahead is sent only after the plan and size checks, so a client that waits for it does
    // not upload a body that would be refused.
    if (!bodyUnread && base::AsciiEqualFold(hdr[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn.stream.expires_after(opts_.writeTimeout);
      auto [wec, wn] = co_await asio::async_write(conn.stream, asio::buffer(kContinue), kTuple);
      if (wec) co_return false;
    }

    BodySpooler spool(opts_.tempDir, opts_.spoolThreshold);
    std::vector<char> chunk;
    std::uint64_t total = 0;
    const auto window = opts_.bodyRateWindow;
    // With the defaults this is 1024 * 30000 / 1000 = 30720 bytes for each 30-second window.
    const std::uint64_t windowNeed =
        opts_.bodyMinRate * static_cast<std::uint64_t>(window.count()) / 1000;
    auto windowStart = std::chrono::steady_clock::now();
    std::uint64_t windowBytes = 0;
    while (!bodyUnread && !parser.is_done()) {
      if (chunk.empty()) chunk.resize(kReadChunk);
      // The parser advances this pointer and lowers the size as it fills the chunk, so both are
      // set again for each read.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      // A new window opens as soon as the need is met, not when the time is up. With a need of
      // 30720, reads of 20000 and 12000 bytes make 32000, so the next read gets a full window.
      // Until then the reads share one deadline, so trickling bytes do not extend it. A need of 0
      // renews the window for every read.
      if (windowBytes >= windowNeed) {
        windowStart = std::chrono::steady_clock::now();
        windowBytes = 0;
      }
      armWatchdog(connPtr, windowStart + window);
      auto [bec, bn] = co_await bhttp::async_read_some(conn.stream, buffer, parser, kTuple);
      disarmWatchdog(conn);
      if (conn.timedOut) {
        logTimeout(client, request->method(), request->target(),
                   "request body slower than the minimum transfer rate");
        co_await sendStatus(conn, 408);
        co_return false;
      }
      // Only says that the chunk is full; the bytes in it are valid and the loop goes on.
      if (bec == bhttp::error::need_buffer) bec = {};
      if (bec == bhttp::error::body_limit) {
        co_await sendStatus(conn, 413);
        co_return false;
      }
      if (bec) {
        // Malformed framing gets a 400; other errors, such as a disconnect, end the connection
        // without an answer.
        if (IsHttpParseError(bec)) co_await sendStatus(conn, 400);
        co_return false;
      }
      // size now holds the space left: 65536 - 61440 means 4096 bytes arrived.
      const std::size_t got = chunk.size() - parser.get().body().size;
      windowBytes += got;
      total += got;
      if (total > limit) {
        co_await sendStatus(conn, 413);
        co_return false;
      }
      const std::string_view piece(chunk.data(), got);
      // Carries the status out of the catch blocks, since C++ does not allow co_await inside a
      // handler.
      int failed = 0;
      try {
        if (multipart) {
          multipart->Feed(piece);
        } else {
          spool.Append(piece);
        }
      } catch (const MalformedBodyError&) {
        // The handlers answer it (400); the rest of the body is not worth reading.
        request->SetFormError(std::current_exception());
        multipart.reset();
        bodyUnread = true;
      } catch (const InsufficientStorageError& e) {
        log::Warn("request body not stored", {{"ip", client},
                                               {"method", request->method()},
                                               {"path", request->path()},
                                               {"error", e}});
        failed = 507;
      } catch (const std::exception& e) {
        log::Error("spool request body", {{"error", e}});
        failed = 500;
      }
      if (failed != 0) {
        // What was written goes now, with the reader and the spooler, before anyone else
        // needs the space; the answer follows.
        multipart.reset();
        spool = BodySpooler(opts_.tempDir, opts_.spoolThreshold);
        co_await sendStatus(conn, failed,
                            failed == 507 ? "Insufficient Storage: the server has no room for this upload"
                                          : std::string_view());
        co_return false;
      }
    }
    if (!bodyUnread) {
      if (multipart) {
        try {
          request->SetForm(multipart->Finish());
        } catch (const MalformedBodyError&) {
          // Unlike an error during the loop, this leaves bodyUnread false: the body was read to
          // its end, so the connection can stay open.
          request->SetFormError(std::current_exception());
        }
      } else {
        request->SetBody(spool.Finish());
      }
    }
  }

  const bool head = request->method() == "HEAD";
  Response response;
  {
    Request& req = *request;
    if ((head || req.method() == "GET") && servesInline(req.path())) {
      router_.Serve(req, response);
    } else {
      // The lambda's references stay valid because this frame is suspended until the pool is done.
      // An exception from the router is rethrown here and ends the connection through the session.
      co_await runOnPool(workers_, [this, &req, &response] { router_.Serve(req, response); });
    }
    // The request, with its spooled body and form files, is gone before the answer leaves,
    // so a client that saw the answer finds no temporary file left.
    request.reset();
  }

  // stopping_ is read again after the handler ran, so a shutdown begun meanwhile makes this the
  // connection's last answer.
  const bool again = keepAlive && !stopping_ && !bodyUnread;
  // The watchdog turned the stream's timeout off, so it has to be set anew or a client that stops
  // reading would hold the connection without limit.
  conn.stream.expires_after(opts_.writeTimeout);
  beast::error_code wec;
  if (response.hasFile()) {
    bhttp::response<bhttp::file_body> out;
    out.version(version);
    copyHeaders(out, response);
    const std::uint64_t size = response.fileSize();
    beast::file file;
    // Ownership of the descriptor passes from the response to the beast file, which closes it when
    // out goes away. The size was taken beforehand, while the response still held the file.
    file.native_handle(response.TakeFile().release());
    out.body().reset(std::move(file), wec);
    out.keep_alive(again);
    if (head) {
      // HEAD must announce the length a GET would have, but only the header is written, so it is
      // set by hand.
      out.content_length(size);
      bhttp::response_serializer<bhttp::file_body> sr(out);
      std::tie(wec, std::ignore) = co_await bhttp::async_write_header(conn.stream, sr, kTuple);
    } else if (!wec) {
      out.prepare_payload();
      std::tie(wec, std::ignore) = co_await bhttp::async_write(conn.stream, out, kTuple);
    }
  } else if (response.hasSharedBody()) {
    // The shared bytes are sent where they lie; the pointer keeps them alive until written.
    const std::shared_ptr<const std::string> shared = response.TakeSharedBody();
    bhttp::response<bhttp::buffer_body> out;
    out.version(version);
    copyHeaders(out, response);
    // buffer_body takes a mutable pointer although the serializer only reads from it, so the
    // shared string is not altered.
    out.body().data = const_cast<char*>(shared->data());
    out.body().size = shared->size();
    out.body().more = false;
    // buffer_body does not know its total size, so the length is given explicitly; more = false
    // marks this buffer as the last.
    out.content_length(shared->size());
    out.keep_alive(again);
    bhttp::response_serializer<bhttp::buffer_body> sr(out);
    if (head) {
      std::tie(wec, std::ignore) = co_await bhttp::async_write_header(conn.stream, sr, kTuple);
    } else {
      std::tie(wec, std::ignore) = co_await bhttp::async_write(conn.stream, sr, kTuple);
    }
  } else {
    std::size_t bodySize = 0;
    {
      // The inner scope frees the body string before the trim below, which could not return its
      // memory otherwise; bodySize is kept outside for that test.
      bhttp::response<bhttp::string_body> out;
      out.version(version);
      copyHeaders(out, response);
      out.body() = response.TakeBody();
      bodySize = out.body().size();
      out.keep_alive(again);
      if (head) {
        out.content_length(out.body().size());
        bhttp::response_serializer<bhttp::string_body> sr(out);
        std::tie(wec, std::ignore) = co_await bhttp::async_write_header(conn.stream, sr, kTuple);
      } else {
        out.prepare_payload();
        std::tie(wec, std::ignore) = co_await bhttp::async_write(conn.stream, out, kTuple);
      }
    }
    // A large page (its uncompressed form and page data many times this size) leaves tens of
    // megabytes of freed blocks in the allocator's per-thread arenas, which glibc keeps
    // otherwise (a few loads of a 20,000-recipient list held 1.8 GiB); hand them back.
    if (bodySize >= kTrimAfterBytes) ::malloc_trim(0);
  }
  // Draining is needed only when request bytes may still be arriving. A connection that ends for
  // another reason has had its body read and is closed by the session.
  if (!wec && bodyUnread) co_await lingeringClose(conn);
  co_return !wec && again;
}

// Writes a complete plain-text answer without the router and always announces the close, then
// drains. If the write fails, draining is skipped; the session closes the socket in either case.
asio::awaitable<void> Server::Impl::sendStatus(Connection& conn, int status,
                                               std::string_view body) {
  bhttp::response<bhttp::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(status));
  out.reason(StatusText(status));
  out.set(bhttp::field::content_type, kTextPlain);
  out.set(bhttp::field::date, HttpDate(base::Now()));
  // set replaces a field of the same name, so a configured header can override the Content-Type
  // and Date placed above.
  for (const auto& [name, value] : opts_.statusHeaders) out.set(name, value);
  if (!opts_.statusRequestIdHeader.empty()) out.set(opts_.statusRequestIdHeader, base::NewUUID());
  out.body() = std::string(body.empty() ? StatusText(status) : body);
  out.keep_alive(false);
  out.prepare_payload();
  conn.stream.expires_after(opts_.writeTimeout);
  auto [ec, n] = co_await bhttp::async_write(conn.stream, out, kTuple);
  if (!ec) co_await lingeringClose(conn);
}

asio::awaitable<void> Server::Impl::lingeringClose(Connection& conn) {
  // Closing with unread input makes the kernel send a reset, which can destroy the answer
  // before the client reads it; so stop sending and drain briefly first.
  beast::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once for the whole loop, so a client that keeps sending is cut off after one second in
  // total, not one second per read.
  conn.stream.expires_after(kLinger);
  std::array<char, std::size_t{16} * 1024> junk{};
  // Ends when the client closes, the read fails or the time runs out; the bytes are discarded.
  for (;;) {
    auto [rec, n] = co_await conn.stream.async_read_some(asio::buffer(junk), kTuple);
    if (rec) break;
  }
}

Server::Server(ServerOptions options, const Router& router)
    : impl_(std::make_shared<Impl>(std::move(options), router)) {}

// The server holds the only lasting reference to Impl, so this runs its destructor and blocks
// until handlers still on the pool have returned.
Server::~Server() = default;

void Server::Listen(std::string_view address) {
  // If this throws, serve is never reached and no I/O thread has been started.
  impl_->bind(address);
  impl_->serve();
}
void Server::Bind(std::string_view address) {
  impl_->bind(address);
}
void Server::Serve() {
  impl_->serve();
}
std::uint16_t Server::port() const {
  return impl_->port();
}
std::string Server::boundAddress() const {
  return impl_->boundAddress();
}
void Server::Wait() {
  impl_->wait();
}
std::size_t Server::openConnections() const {
  // Callable from a const method because constness does not pass through the pointer, although the
  // call locks a mutex.
  return impl_->openConnections();
}
void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->shutdown(deadline);
}

}  // namespace veridy::http
