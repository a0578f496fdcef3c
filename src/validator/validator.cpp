/*
 * Prints a check's outcome, reading the error's message only when one is set.
 */
#include "validator/validator.h"

#include <ostream>

namespace veridy::validator {

std::ostream& operator<<(std::ostream& out, const Result& result) {
  return out << (result.ok() ? std::string_view("ok") : result.error()->message());
}

}  // namespace veridy::validator
