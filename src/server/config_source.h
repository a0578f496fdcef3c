#pragma once
// How an area reads the configuration: the current snapshot, taken once per use, so a settings
// save reaches the next request without the area knowing the container.

#include <functional>
#include <memory>

#include "config/config.h"

namespace veridy::server {

using ConfigSource = config::Source;

}  // namespace veridy::server
