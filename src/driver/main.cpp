#include "driver/run_flow.h"

int main(int argc, char** argv) { return run_updater(argc, argv); }
