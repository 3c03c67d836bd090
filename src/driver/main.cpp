#include "driver/dll_search.h"
#include "driver/run_flow.h"

int main(int argc, char** argv) {
    restrict_dll_search();
    return run_updater(argc, argv);
}
