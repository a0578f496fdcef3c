/*
 * Keeps steps and routes as layers in one list and runs a request through them as nested calls.
 * Serve creates a Context, whose Next() calls the following handler of the current layer or the
 * first handler of the next layer that matches. A handler that returns without calling Next() ends
 * the chain there. When no layer is left, fallThrough throws a 405 or 404, which unwinds through
 * the handlers still running, at the latest to Serve. Groups hold just a prefix and a reference to
 * the router, so the router must outlive them.
 */
#include "http/router.h"

#include <stdexcept>

#include "base/strings.h"
#include "http/error_handler.h"
#include "http/http_error.h"

namespace veridy::http {

namespace {

// Trailing slashes of the prefix go first: "/api/" and "users" give "/api/users", "/api" and "/"
// give "/api", and two empty parts give "/".
std::string joinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path == "/") return out.empty() ? "/" : out;
  if (path.front() != '/') out.push_back('/');
  out += path;
  return out;
}

// "/a/b/" → {"a", "b"}; "/" → {}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // Takes off one slash only, so "/a//" still yields {"a", ""}. The views point into the caller's
  // string, which must outlive the result.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Context::Next() {
  const auto& layers = router_.layers_;
  // Remaining handlers of a matched layer run without matching again, so the route's parameters
  // stay in place.
  if (layer_ != kNotStarted && layer_ < layers.size() &&
      handler_ + 1 < layers[layer_].handlers.size()) {
    // Advanced before the call, because the handler may call Next() itself and must then reach the
    // one after it.
    ++handler_;
    layers[layer_].handlers[handler_](*this);
    return;
  }
  // The position lives in the context, so a nested Next() resumes behind the layer that called it;
  // kNotStarted is no index and maps to layer 0.
  for (layer_ = layer_ == kNotStarted ? 0 : layer_ + 1; layer_ < layers.size(); ++layer_) {
    if (router_.matches(layers[layer_], request_)) {
      handler_ = 0;
      layers[layer_].handlers[0](*this);
      return;
    }
  }
  router_.fallThrough(request_);
}

void Context::HandleError(std::exception_ptr error) {
  try {
    router_.errorHandler()(*this, std::move(error));
  } catch (...) {
    // The error handler itself threw; status, body and content type are overwritten, whatever it
    // had set before.
    response_.SetStatus(500);
    response_.Text("Internal Server Error");
  }
}

Router::Router() : errorHandler_(DefaultErrorHandler) {}

Router& Router::Use(std::string_view prefix, Handler step) {
  if (!step) throw std::invalid_argument("router: empty step");
  Layer layer;
  layer.prefix = base::AsciiLower(prefix);
  layer.handlers.push_back(std::move(step));
  layers_.push_back(std::move(layer));
  return *this;
}

Router& Router::Add(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
  if (handlers.empty()) throw std::invalid_argument("router: route without handler");
  for (const auto& h : handlers) {
    if (!h) throw std::invalid_argument("router: empty handler");
  }
  Layer layer;
  layer.route = true;
  layer.method = std::string(method);
  for (auto& c : layer.method) {
    // Stored in upper case, since matches() compares methods exactly: "get" is registered as
    // "GET".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto seg : splitPath(path)) {
    // ":Id" becomes the parameter "Id" with its case kept, while "Users" becomes the literal
    // "users" to be compared with a lower-cased request segment.
    if (!seg.empty() && seg.front() == ':') {
      layer.segments.push_back({std::string(seg.substr(1)), true});
    } else {
      layer.segments.push_back({base::AsciiLower(seg), false});
    }
  }
  layer.handlers = std::move(handlers);
  layers_.push_back(std::move(layer));
  return *this;
}

RouteGroup Router::Group(std::string_view prefix) {
  return RouteGroup(*this, joinPath("", prefix));
}

void Router::SetErrorHandler(ErrorHandler handler) {
  // An empty handler restores the default, so HandleError has something to call.
  errorHandler_ = handler ? std::move(handler) : ErrorHandler(DefaultErrorHandler);
}

void Router::Serve(Request& request, Response& response) const {
  Context ctx(request, response, *this);
  try {
    ctx.Next();
  } catch (...) {
    ctx.HandleError(std::current_exception());
  }
}

std::size_t Router::handlerCount() const noexcept {
  std::size_t n = 0;
  for (const auto& l : layers_) n += l.handlers.size();
  return n;
}

bool Router::matches(const Layer& layer, Request& request) const {
  if (!layer.route) {
    // Steps compare the decoded path as plain text: the prefix "/api" also takes "/apix".
    return layer.prefix.empty() || base::AsciiStartsWithFold(request.path(), layer.prefix);
  }
  const std::string& m = request.method();
  if (m != layer.method && !(m == "HEAD" && layer.method == "GET")) return false;
  Params params;
  if (!pathMatches(layer, request.rawPath(), &params)) return false;
  // Stored only after the whole path has matched, so a route that fails halfway leaves the
  // request's parameters alone.
  request.SetParams(std::move(params));
  return true;
}

bool Router::pathMatches(const Layer& layer, std::string_view rawPath, Params* params) const {
  const auto parts = splitPath(rawPath);
  if (parts.size() != layer.segments.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Segments are decoded one by one so that an escaped '/' never splits a segment.
    std::string decoded = PercentDecode(parts[i], false);
    const Segment& seg = layer.segments[i];
    if (seg.param) {
      // A parameter needs text: "/users//" splits into {"users", ""} and is refused by
      // "/users/:id".
      if (decoded.empty()) return false;
      if (params != nullptr) params->emplace_back(seg.text, std::move(decoded));
    } else if (base::AsciiLower(decoded) != seg.text) {
      return false;
    }
  }
  return true;
}

void Router::fallThrough(Request& request) const {
  for (const auto& layer : layers_) {
    // Matches paths without looking at the method, to tell a known path (405) from an unknown one
    // (404); null keeps the parameters from being collected.
    if (layer.route && pathMatches(layer, request.rawPath(), nullptr)) {
      throw HttpError(405, "Method Not Allowed");
    }
  }
  // The path comes from the client, so its markup is escaped before it enters the message.
  throw HttpError(404, "Cannot " + request.method() + " " + base::EscapeHtml(request.path()));
}

RouteGroup& RouteGroup::Use(Handler step) {
  router_.Use(prefix_, std::move(step));
  return *this;
}

RouteGroup& RouteGroup::Add(std::string_view method, std::string_view path,
                            std::vector<Handler> handlers) {
  router_.Add(method, joinPath(prefix_, path), std::move(handlers));
  return *this;
}

RouteGroup RouteGroup::Group(std::string_view prefix) {
  // Prefixes add up: group "v1" inside "/api" registers under "/api/v1", in the same router and
  // the same order of layers.
  return RouteGroup(router_, joinPath(prefix_, prefix));
}

}  // namespace veridy::http
