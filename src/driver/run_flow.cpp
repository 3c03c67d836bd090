#include "driver/run_flow.h"

#include <windows.h>

#include "driver/entry.h"
#include "unique_handle.h"
#include "update/config.h"

int run_updater(int argc, const char* const* argv) {
    const std::string directory = executable_directory();
    const std::string file_name = executable_file_name();

    if (load_config(root_directory_argument(directory), directory, config_path(directory)) != 0)
        return -1;

    const std::string arguments = forwarded_arguments(argc, argv);

    // Owned from its creation and never released explicitly: closing the
    // handle at the end of the run is what gives the name back.
    const unique_handle instance_mutex(
        CreateMutexA(nullptr, TRUE, instance_mutex_name(updater_config.appName).c_str()));
    const bool first_instance = is_first_instance(GetLastError());

    (void)file_name;
    (void)arguments;
    (void)first_instance;
    return 0;
}
