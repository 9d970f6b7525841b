#pragma once
// The ceremony clock's time-server correction switch and the system clock it
// corrects. The switch is process-wide and starts on; with it off no time
// server is ever asked. A network host bound to loopback turns it off, any
// other bind mode turns it on, so the host started last decides.
#include <cstdint>

#include "base/unix_time.h"  // unix_now_secs: the system clock it corrects

namespace kiv {

// Stores the process-wide time-server correction switch.
void set_ntp_enabled(bool on);

// The switch as last stored; true before any call to set_ntp_enabled.
bool ntp_enabled();

}  // namespace kiv
