#pragma once
// The one table of steps and routes, tried in registration order. Paths match without regard
// to letter case and with an optional trailing slash; ":name" segments capture parameters;
// a GET route also answers HEAD. Steps bound to a prefix apply to every request whose path
// begins with it (plain text prefix, any letter case), whether or not a route follows.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace veridy::http {

class Router;

class RouteGroup {
 public:
  // A step for every later request under the group's prefix, routed or not.
  RouteGroup& Use(Handler step);
  RouteGroup& Add(std::string_view method, std::string_view path, std::vector<Handler> handlers);
  template <typename... H>
  RouteGroup& Get(std::string_view path, H&&... h) {
    return Add("GET", path, {std::forward<H>(h)...});
  }
  template <typename... H>
  RouteGroup& Post(std::string_view path, H&&... h) {
    return Add("POST", path, {std::forward<H>(h)...});
  }
  RouteGroup Group(std::string_view prefix);

 private:
  friend class Router;
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A step for every request.
  Router& Use(Handler step) { return Use("", std::move(step)); }
  // A step for every request whose path begins with `prefix`.
  Router& Use(std::string_view prefix, Handler step);

  Router& Add(std::string_view method, std::string_view path, std::vector<Handler> handlers);
  template <typename... H>
  Router& Get(std::string_view path, H&&... h) {
    return Add("GET", path, {std::forward<H>(h)...});
  }
  template <typename... H>
  Router& Post(std::string_view path, H&&... h) {
    return Add("POST", path, {std::forward<H>(h)...});
  }
  RouteGroup Group(std::string_view prefix);

  void SetErrorHandler(ErrorHandler handler);
  const ErrorHandler& errorHandler() const noexcept { return errorHandler_; }

  // Runs one request through the table. Never throws: whatever escapes the chain goes to the
  // error handler, and if that fails too the answer is a bare 500.
  void Serve(Request& request, Response& response) const;

  std::size_t handlerCount() const noexcept;

 private:
  friend class Context;

  struct Segment {
    std::string text;  // lower-cased literal, or the parameter name
    bool param = false;
  };
  struct Layer {
    bool route = false;
    std::string method;             // routes only
    std::vector<Segment> segments;  // routes only
    std::string prefix;             // steps only, lower-cased
    std::vector<Handler> handlers;
  };

  bool matches(const Layer& layer, Request& request) const;
  bool pathMatches(const Layer& layer, std::string_view rawPath, Params* params) const;
  [[noreturn]] void fallThrough(Request& request) const;

  std::vector<Layer> layers_;
  ErrorHandler errorHandler_;
};

}  // namespace veridy::http
