#pragma once
// The process's limit on open descriptors. A broker spends a descriptor on
// each control connection, so the usual soft limit of 1024 runs out at about
// 1000 clients; a program that serves many raises it to the hard limit.
#include <cstdint>

#include "base/io_error.h"

namespace kiv {

// Raises the soft limit on open descriptors to the hard limit and returns the
// soft limit now in force (unchanged when it already was the hard limit).
// Errors: the OS error of reading or setting the limit.
IoResult<std::uint64_t> raise_descriptor_limit();

}  // namespace kiv
