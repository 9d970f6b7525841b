// The end-to-end program: hands its table of tests to the runner, which runs
// them several at a time in this one process and ends it with the verdict.
#include "scenarios.h"
#include "testrun/runner.h"

namespace {

// Sorted by name.
constexpr kiv::testrun::Test kTests[] = {
    {"netless_broker_probes_gracefully", kiv::dockrun::netless_broker_probes_gracefully},
};

}  // namespace

int main(int argc, char** argv) { kiv::testrun::run_main(argc, argv, kTests); }
