#include "driver/phase_bodies.h"

#include <utility>

#include "driver/installer_run.h"
#include "net/fetch.h"
#include "update/update_check.h"

PhaseBody download_body(HWND bar) {
    return [bar](CompletionCallback on_finish) {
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
