#pragma once
// Small pieces that the platform layer's own files share; not for the layers above.

#include <ctime>
#include <string>
#include <string_view>

#include "sys/sys.h"
#include "sys/timestamp.h"

namespace sys_detail {

// Builds the error text and returns false, keeping errno as the failing call left it.
bool fail(std::string& err, std::string_view op, std::string_view path);

timespec toTimespec(Timestamp t);

}  // namespace sys_detail
