// OS threads: their names, as shown by debuggers, top and crash reports, and
// how many processors they may run on.
#pragma once

#include <string_view>

namespace drovik::platform {

// Names the calling thread. Linux keeps at most 15 bytes; a longer name is
// cut. Failure is ignored: the name is only a diagnostic aid.
void set_current_thread_name(std::string_view name);

// Gives the calling thread the lowest time-sharing priority, so that every
// other thread of the process (and of the machine) gets a processor first
// when it wakes. For threads that hash all the time. Failure is ignored: the
// thread then keeps its priority.
void lower_current_thread_priority();

// Processors the calling thread may run on (its affinity mask, which a
// container or `taskset` narrows), at least 1. Threads started later inherit
// the mask, so this is the right count for sizing a pool of busy threads.
unsigned usable_cpu_count();

}  // namespace drovik::platform
