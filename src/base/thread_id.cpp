/*
 * Makes the system call through syscall(), so no gettid wrapper is needed from the C library.
 */
#include "base/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace base {

uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace base
