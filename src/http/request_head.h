#pragma once
// What the frame makes of a request head once Beast has read it: the status that refuses it, or
// the target to serve. Kept apart from the connection so that any bytes can be checked without
// a socket.

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace veridy::http {

struct HeadVerdict {
  // The answer to a refused head; 0 with an empty target: close without an answer (the client
  // went away before the head was complete).
  int status = 0;
  // Origin-form ("/path?query"); not empty exactly when the request is to be served.
  std::string target;
};

// `ec` is what reading the head ended with, `head` whatever the parser had made of it by then.
HeadVerdict CheckRequestHead(const boost::system::error_code& ec,
                             const boost::beast::http::request_header<>& head);

// A malformed message, as opposed to the connection ending or the parser wanting more bytes.
bool IsHttpParseError(const boost::system::error_code& ec);

}  // namespace veridy::http
