/*
 * Drives an admin site over blocking HTTP/1.1 and measures how long requests take and how much
 * memory the server process uses meanwhile. SignIn comes first: the session and CSRF values it
 * returns go into every later page load, upload and form POST. Each of those calls opens a
 * Connection of its own and reports the HTTP status in its result, while transport errors surface
 * as exceptions. Upload and Notify also hold a PeakRss, whose sampling thread shares atomics with
 * the caller. Notify runs RunLoad on a further thread and ends it through a shared flag.
 */
#include "load/session.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "load/proc_stats.h"

namespace veridy::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// 268,435,456 bytes. Connection::read sets it on each parser, because Beast's own default limit
// for responses is far lower and a longer body makes the read fail.
constexpr std::uint64_t kMaxBody = 256 * 1024 * 1024;
// In the body each delimiter is this text with two more hyphens in front. It must not occur inside
// the uploaded file, which holds only the PDF magic and 'x' bytes.
constexpr std::string_view kBoundary = "----veridy-bench-4f1c9a7e2b";

using Response = bhttp::response<bhttp::string_body>;

// One TCP connection for strictly alternating requests and answers. Nothing here locks, so one
// thread uses it at a time.
class Connection {
 public:
  explicit Connection(const Target& target) : target_(target), socket_(ioc_) {
    socket_.connect({asio::ip::make_address_v4(target.host), target.port});
    // Upload sends its headers, part heads and file in separate writes; without this the kernel
    // could hold back a small one until earlier data is acknowledged, and the timings would
    // include that wait.
    socket_.set_option(tcp::no_delay(true));
    buffer_.reserve(64 * 1024);
  }

  std::string hostHeader() const { return target_.host + ":" + std::to_string(target_.port); }

  // The body must be set before the call, because prepare_payload derives Content-Length from it.
  // The request is changed in place, and an error status is an ordinary return value.
  Response roundTrip(bhttp::request<bhttp::string_body>& request) {
    request.set(bhttp::field::host, hostHeader());
    request.set(bhttp::field::user_agent, "veridy-load");
    request.prepare_payload();
    bhttp::write(socket_, request);
    return read();
  }

  // Sends raw bytes; the request's head and body are the caller's business.
  void send(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }

  // A parser serves a single message, so each answer gets a new one. Bytes read past the end of an
  // answer stay in buffer_ for the next call, which is why the buffer belongs to the connection.
  Response read() {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxBody);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }

 private:
  Target target_;
  // Declared before socket_, which refers to it: members are destroyed in reverse order, so the
  // context outlives the socket. It is never run, as every call here blocks.
  asio::io_context ioc_{1};
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The value of the named cookie among the answer's Set-Cookie headers; empty when absent.
std::string setCookieValue(const Response& res, std::string_view name) {
  // An answer may carry several Set-Cookie lines, and a plain lookup would see just the first.
  const auto [first, last] = res.equal_range(bhttp::field::set_cookie);
  for (auto it = first; it != last; ++it) {
    const std::string_view line(it->value().data(), it->value().size());
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != name) continue;
    const std::string_view rest = line.substr(eq + 1);
    // "veridy_csrf=abc; Path=/" gives "abc". Without a semicolon find returns npos and the rest of
    // the line is taken.
    return std::string(rest.substr(0, rest.find(';')));
  }
  return {};
}

// Percent-encodes for a URL-encoded form body: "a+b@c" becomes "a%2Bb%40c" and a space becomes
// %20.
std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and c >> 4 must stay within 0 to 15
  // for bytes above 127.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::uint64_t microsSince(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// VmHWM of the process in KiB, 0 when unreadable.
std::uint64_t readHighWaterKiB(pid_t pid) {
  // Takes the first word of each line and skips the rest until the label matches. When the process
  // is gone the file does not open, the loop never runs and the answer is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      std::uint64_t v = 0;
      in >> v;
      return v;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

// Resets the kernel's resident-memory high-water mark of a process we own.
bool resetHighWater(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // The write is buffered, so a refusal by the kernel shows only once the stream is flushed.
  // Closing before the test makes the result reflect it.
  out.close();
  return static_cast<bool>(out);
}

// The server's peak VmRSS over one stretch of work: the kernel's high-water mark, reset when
// the watch starts, where that is allowed, and in any case the highest of samples taken every
// `every` on a thread of its own.
class PeakRss {
 public:
  // The starting value is read before the mark is reset, and a process that is already gone throws
  // here, before any thread exists. The thread starts in the body, when every member it uses is
  // initialized.
  PeakRss(pid_t pid, std::chrono::milliseconds every)
      : pid_(pid), before_(ReadProcStatus(pid).rssKiB), fromKernel_(resetHighWater(pid)),
        sampledPeak_(before_) {
    sampler_ = std::thread([this, every] {
      while (!done_.load()) {
        // An exception leaving a thread function would end the whole program. When the process
        // disappears, sampling stops and the highest value so far stands.
        try {
          const std::uint64_t rss = ReadProcStatus(pid_).rssKiB;
          // A separate load and store suffice because this thread is the only writer once it runs.
          if (rss > sampledPeak_.load()) sampledPeak_.store(rss);
        } catch (const std::exception&) {
          return;
        }
        std::this_thread::sleep_for(every);
      }
    });
  }
  // Covers the path where a request throws before finish(): destroying a thread that is still
  // joinable would terminate the program.
  ~PeakRss() { stopSampling(); }
  // The sampler holds `this`, so the object must stay where it was built; deleting the copies also
  // rules out moves.
  PeakRss(const PeakRss&) = delete;
  PeakRss& operator=(const PeakRss&) = delete;

  std::uint64_t beforeKiB() const { return before_; }

  // Ends the watch; the highest VmRSS since it started.
  std::uint64_t finish() {
    // Sampling ends first, so the value read next is final. With samples up to 5000 and a kernel
    // mark of 5200 the result is 5200.
    stopSampling();
    std::uint64_t peak = sampledPeak_.load();
    if (fromKernel_) {
      const std::uint64_t hwm = readHighWaterKiB(pid_);
      if (hwm > 0) {
        peak = std::max(peak, hwm);
      } else {
        // The reset worked but the mark cannot be read, so the result rests on the samples. Hence
        // fromKernel() is settled only after finish().
        fromKernel_ = false;
      }
    }
    return peak;
  }
  bool fromKernel() const { return fromKernel_; }

 private:
  // May run twice, from finish() and then the destructor; the joinable test makes the second call
  // do nothing. The join can take about one sampling interval, as the thread may be asleep.
  void stopSampling() {
    done_.store(true);
    if (sampler_.joinable()) sampler_.join();
  }

  pid_t pid_;
  std::uint64_t before_;
  bool fromKernel_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> sampledPeak_;
  std::thread sampler_;
};

// The text of the first <div class="alert CLASS" ...>...</div> of a page, its character
// references undone; empty when there is none.
std::string alertText(const std::string& page, std::string_view cssClass) {
  // The closing quote is part of the search text, so the class attribute must be exactly "alert
  // CLASS" with nothing after it.
  const std::string open = "<div class=\"alert " + std::string(cssClass) + "\"";
  auto at = page.find(open);
  if (at == std::string::npos) return {};
  at = page.find('>', at);
  // If no '>' was found, `at` is npos and this search yields npos as well, so the one test below
  // covers both.
  const auto end = page.find("</div>", at);
  if (at == std::string::npos || end == std::string::npos) return {};
  std::string text;
  for (std::size_t i = at + 1; i < end; ++i) {
    static constexpr std::pair<std::string_view, char> kReferences[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'},
        {"&#34;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
    bool replaced = false;
    for (const auto& [reference, c] : kReferences) {
      if (page.compare(i, reference.size(), reference) == 0) {
        text += c;
        // The loop's own increment adds the last step: for "&amp;" i moves 4 here and 1 there.
        // Output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        i += reference.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) text += page[i];
  }
  return text;
}

// One text field of a multipart body. It ends with a line break so that the next delimiter starts
// a line of its own and parts can simply be joined.
std::string formPart(std::string_view name, std::string_view value) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
}

}  // namespace

std::string AdminCookies::header() const {
  return "veridy_session=" + session + "; veridy_csrf=" + csrf;
}

// The GET obtains the CSRF token, and the POST returns it twice, as cookie and as form field. Both
// requests share one connection.
AdminCookies SignIn(const Target& target, const std::string& email, const std::string& password) {
  Connection conn(target);
  bhttp::request<bhttp::string_body> form{bhttp::verb::get, "/admin/login", 11};
  const Response page = conn.roundTrip(form);
  AdminCookies cookies;
  cookies.csrf = setCookieValue(page, "veridy_csrf");
  if (page.result_int() != 200 || cookies.csrf.empty())
    throw std::runtime_error("GET /admin/login: status " + std::to_string(page.result_int()) +
                             ", no CSRF cookie");

  bhttp::request<bhttp::string_body> post{bhttp::verb::post, "/admin/login", 11};
  post.set(bhttp::field::cookie, "veridy_csrf=" + cookies.csrf);
  post.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  post.body() = "email=" + formEncode(email) + "&password=" + formEncode(password) +
                "&csrf_token=" + formEncode(cookies.csrf);
  const Response answer = conn.roundTrip(post);
  cookies.session = setCookieValue(answer, "veridy_session");
  const int status = answer.result_int();
  // Only 300 to 303 count as success. A 200, such as a login form shown again, throws even if it
  // sets a session cookie.
  if (status < 300 || status > 303 || cookies.session.empty()) {
    throw std::runtime_error("POST /admin/login: status " + std::to_string(status) +
                             (cookies.session.empty() ? ", no session cookie" : ""));
  }
  // Sign-in may replace the CSRF cookie. Later forms must send the value a browser would now hold,
  // and the earlier one stays when none is set.
  if (const std::string renewed = setCookieValue(answer, "veridy_csrf"); !renewed.empty())
    cookies.csrf = renewed;
  return cookies;
}

TimedResult TimeRequests(const Target& target, const AdminCookies& cookies, std::size_t count,
                         const std::string& acceptEncoding) {
  Connection conn(target);
  TimedResult result;
  // Runs count + 1 times: with count 3, request 0 goes to firstMicros and requests 1 to 3 to
  // micros. A count of 0 sends just the warm-up.
  for (std::size_t i = 0; i <= count; ++i) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target.path, 11};
    req.set(bhttp::field::cookie, cookies.header());
    req.set(bhttp::field::accept, "text/html");
    if (!acceptEncoding.empty()) req.set(bhttp::field::accept_encoding, acceptEncoding);
    const auto start = Clock::now();
    const Response res = conn.roundTrip(req);
    const std::uint64_t took = microsSince(start);
    result.status = res.result_int();
    result.bytes = res.body().size();
    // Leaves before the time is recorded, so micros can be shorter than count; status tells why.
    if (result.status != 200) break;
    if (i == 0) {
      result.firstMicros = took;
    } else {
      result.micros.push_back(took);
    }
    if (!res.keep_alive()) throw std::runtime_error("the server closed the connection");
  }
  return result;
}

UploadResult Upload(const Target& target, const AdminCookies& cookies, std::uint64_t bytes,
                    pid_t serverPid) {
  Connection conn(target);
  // Clock ticks since the epoch keep the name and slug of one upload apart from those of earlier
  // ones.
  const std::string stamp =
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  const std::string head =
      formPart("csrf_token", cookies.csrf) + formPart("friendly_name", "Bench upload " + stamp) +
      formPart("link_slug", "bench-upload-" + stamp) + formPart("type", "upload") + "--" +
      std::string(kBoundary) +
      "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"bench-upload.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n";
  const std::string tail = "\r\n--" + std::string(kBoundary) + "--\r\n";
  // Counts the part heads, the file and the closing delimiter, but not the request head. With a
  // 600-byte head, 1,000,000 file bytes and the 35-byte tail it is 1,000,635. It must match what
  // is sent: too large a value leaves the server waiting for more.
  const std::uint64_t length = head.size() + bytes + tail.size();
  const std::string requestHead =
      "POST /admin/documents HTTP/1.1\r\nHost: " + conn.hostHeader() +
      "\r\nUser-Agent: veridy-load\r\nCookie: " + cookies.header() +
      "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
      "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";

  UploadResult result;
  // Started before the clock, so its /proc reads and the mark's reset stay out of the timing.
  PeakRss watch(serverPid, std::chrono::milliseconds(2));
  result.rssBeforeKiB = watch.beforeKiB();

  const auto start = Clock::now();
  {
    conn.send(requestHead);
    conn.send(head);
    // A file that starts like a PDF, so the server's type detection sees a real document.
    std::string chunk(1024 * 1024, 'x');
    const std::string_view magic = "%PDF-1.7\n";
    std::copy(magic.begin(), magic.end(), chunk.begin());
    // One chunk is reused, so this process never holds the whole file: 2.5 MiB goes out as 1, 1
    // and 0.5 MiB.
    for (std::uint64_t sent = 0; sent < bytes;) {
      const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), bytes - sent);
      conn.send(std::string_view(chunk.data(), n));
      // The magic belongs at the start of the file only, so it is overwritten once the first chunk
      // has gone.
      if (sent == 0)
        std::fill(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(magic.size()), 'x');
      sent += n;
    }
    conn.send(tail);
    const Response res = conn.read();
    result.status = res.result_int();
    const auto location = res[bhttp::field::location];
    result.location.assign(location.data(), location.size());
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Leaves time for memory still growing just after the answer to be seen; the pause is not part
  // of `seconds`.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  result.rssPeakKiB = watch.finish();
  result.peakFromKernel = watch.fromKernel();
  result.rssAfterKiB = ReadProcStatus(serverPid).rssKiB;
  return result;
}

PostResult PostForm(const Target& target, const AdminCookies& cookies, const std::string& form) {
  Connection conn(target);
  bhttp::request<bhttp::string_body> post{bhttp::verb::post, target.path, 11};
  post.set(bhttp::field::cookie, cookies.header());
  post.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  // `form` is appended as it stands: "group=7" gives "csrf_token=T&group=7", and an empty form
  // sends the token alone.
  post.body() = "csrf_token=" + formEncode(cookies.csrf) + (form.empty() ? "" : "&" + form);
  PostResult result;
  // The connection is already open, so connecting is not part of the measured time.
  const auto start = Clock::now();
  const Response answer = conn.roundTrip(post);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.status = answer.result_int();
  const auto location = answer[bhttp::field::location];
  result.location.assign(location.data(), location.size());
  return result;
}

NotifyResult Notify(const NotifyOptions& options) {
  const std::string statusPath = "/admin/documents/" + options.documentID + "/status";
  Target target = options.target;
  target.path = "/admin/documents/" + options.documentID + "/notify";
  // Opened before the load starts, so that connecting does not delay the POST once the window is
  // open.
  Connection conn(target);
  bhttp::request<bhttp::string_body> post{bhttp::verb::post, target.path, 11};
  post.set(bhttp::field::cookie, options.cookies.header());
  post.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  post.body() =
      "csrf_token=" + formEncode(options.cookies.csrf) + "&scope=" + formEncode(options.scope);

  // The load thread reads this through a pointer, so it must outlive that thread; both the normal
  // and the failing path join before it goes out of scope.
  std::atomic<bool> runDone{false};
  LoadOptions health;
  health.target = options.target;
  health.target.path = "/health";
  health.connections = options.healthConnections;
  health.warmup = options.healthWarmup;
  health.duration = std::chrono::minutes(10);  // the run ends it, long before
  health.stop = &runDone;
  health.serverPid = options.serverPid;
  NotifyResult result;
  // RunLoad opens its window 50 ms after its own start plus the warm-up; the POST goes out
  // just after that, so the window holds the whole run and next to nothing else.
  const auto windowOpen = Clock::now() + std::chrono::milliseconds(60) + options.healthWarmup;
  // Writes result.health by reference, so that field must not be read before the join.
  std::thread load([&] { result.health = RunLoad(health); });
  // With a 500 ms warm-up this waits until 560 ms, 10 ms after the load's window opens at 550.
  std::this_thread::sleep_until(windowOpen);

  // Empty at first because a PeakRss starts watching when built: that must happen after the
  // warm-up and inside the try, yet the watch is still needed after it.
  std::optional<PeakRss> watch;
  Response answer;
  try {
    watch.emplace(options.serverPid, options.sampleEvery);
    const auto start = Clock::now();
    answer = conn.roundTrip(post);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } catch (...) {
    // The load thread must be stopped and joined before the exception travels on, since unwinding
    // past a joinable thread terminates the program.
    runDone.store(true);
    load.join();
    throw;
  }
  // Set as soon as the answer is in, so the health figures end with the run and leave out the
  // pause below.
  runDone.store(true);
  load.join();
  result.rssBeforeKiB = watch->beforeKiB();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  result.rssPeakKiB = watch->finish();
  result.peakFromKernel = watch->fromKernel();
  result.rssAfterKiB = ReadProcStatus(options.serverPid).rssKiB;

  result.status = answer.result_int();
  const auto location = answer[bhttp::field::location];
  result.location.assign(location.data(), location.size());
  // A run that outlasts the answer's wait sends to the page's progress: the same page.
  if (result.location == statusPath || result.location.starts_with(statusPath + "#")) {
    // Reached only when the redirect leads to this document's status page, with or without a
    // fragment; otherwise both flash texts stay empty.
    bhttp::request<bhttp::string_body> page{bhttp::verb::get, statusPath, 11};
    page.set(bhttp::field::cookie, options.cookies.header());
    page.set(bhttp::field::accept, "text/html");
    // Reuses the connection if the server keeps it open and makes a new one if not.
    const Response shown = answer.keep_alive() ? conn.roundTrip(page) : Connection(target).roundTrip(page);
    result.flashSuccess = alertText(shown.body(), "alert-success");
    result.flashError = alertText(shown.body(), "alert-error");
  }
  return result;
}

}  // namespace veridy::bench
