/*
 * Turns a package's execution level into at most one error finding. Only as_invoker yields none.
 * The messages are put together from shared pieces: how the updater starts the package, then one
 * of two reasons why Windows will not start it.
 */
#include "publish/rules/execution_level.h"

std::optional<Finding> execution_level_finding(ExecutionLevel level,
                                               const std::string& patch_name) {
    // Has no full stop, because detected and refused both go on from it with a comma.
    const std::string started =
        "the updater starts it unelevated as " +
        (patch_name.empty() ? std::string("the patch setting's file name") : patch_name);
    // For a package that states no level at all, where Windows goes by the file name.
    const std::string detected =
        ", and Windows takes a 32-bit program without requestedExecutionLevel asInvoker whose "
        "name holds \"setup\", \"install\", \"patch\" or \"update\" for an installer that needs "
        "elevation, so the start fails (NSIS: RequestExecutionLevel user)";
    // For a package that states a level other than asInvoker, known or not.
    const std::string refused =
        ", which Windows refuses for a program that asks for elevation, so the start fails "
        "(Wine starts it all the same; NSIS writes an asInvoker manifest for "
        "RequestExecutionLevel user)";
    std::string message;
    switch (level) {
        case ExecutionLevel::as_invoker:
            return std::nullopt;
        case ExecutionLevel::not_a_program:
            // Stands alone, since neither reason applies to something that is no program.
            message = "the package is not a Windows program: the updater cannot start it";
            break;
        case ExecutionLevel::no_manifest:
            message = "the package has no application manifest: " + started + detected;
            break;
        case ExecutionLevel::not_requested:
            message =
                "the package has a manifest without requestedExecutionLevel: " + started + detected;
            break;
        case ExecutionLevel::administrator:
            message = "the package asks for elevation in its manifest (requireAdministrator): " +
                      started + refused;
            break;
        case ExecutionLevel::highest_available:
            message =
                "the package asks for elevation in its manifest (highestAvailable): " + started +
                refused;
            break;
        case ExecutionLevel::unknown:
            message = "the package has a requestedExecutionLevel other than asInvoker: " + started +
                      refused;
            break;
    }
    // The id stays empty here for the caller to fill in.
    return Finding{Finding::error, "", message};
}
