// What the base library's own waiters outside event loops need of the engine clock.
#pragma once

namespace orvo::base::detail {

// Registers fn, called (on the moving thread) whenever the clock is moved or switches
// mode; for waiters that sleep on the system clock and must look at the engine clock again.
void onClockMoved(void (*fn)());

}  // namespace orvo::base::detail
