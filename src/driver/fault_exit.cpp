#include "driver/fault_exit.h"

#include <windows.h>

#include <exception>

namespace {

// TerminateProcess rather than ExitProcess: the fault may have come while a
// lock of the runtime or the loader was held, which the DLL notifications of
// an orderly exit would wait for.
[[noreturn]] void end_process() {
    TerminateProcess(GetCurrentProcess(), fault_exit_code);
    for (;;) Sleep(INFINITE);  // the termination is asynchronous
}

LONG WINAPI end_on_unhandled_exception(EXCEPTION_POINTERS*) { end_process(); }

}  // namespace

void install_fault_exit() {
    (void)SetUnhandledExceptionFilter(end_on_unhandled_exception);
    (void)std::set_terminate(end_process);
}
