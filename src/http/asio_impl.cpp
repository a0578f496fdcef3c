// Asio and Beast are header-only by default; compiling them once here (with the separate
// compilation switches set on every user) keeps each other translation unit light.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
