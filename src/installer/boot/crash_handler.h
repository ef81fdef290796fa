// Logs fatal signals to the installer's log, then lets them take their normal course.
#pragma once

namespace installer::crash_handler {

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. The log file must
// already be known (the logger started).
void Install();

// The Windows exception code a fatal signal stands for.
unsigned long ExceptionCodeOf(int signal_number);

}  // namespace installer::crash_handler
