#include "driver/phase_bodies.h"

#include <utility>

#include "driver/dll_search.h"
#include "driver/installer_run.h"
#include "net/fetch.h"
#include "update/update_check.h"

PhaseBody download_body(HWND bar) {
    return [bar](CompletionCallback on_finish) {
        // The phase calls on_finish itself when the body returns early.
        if (!load_deferred_dlls(update_check_dlls)) return;
        // Lives on the worker for the whole transfer: the last percentage
        // posted is remembered here.
        ProgressContext progress{bar};
        (void)check_and_stage_update(true, std::move(on_finish), download_progress, &progress);
    };
}

PhaseBody install_body(int& result) {
    return
        [&result](CompletionCallback on_finish) { result = run_installer(std::move(on_finish)); };
}

void run_update_check() {
    if (!load_deferred_dlls(update_check_dlls)) return;
    (void)check_and_stage_update(false, CompletionCallback{}, nullptr, nullptr);
}
