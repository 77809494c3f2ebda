// Completion and validation of the options record, and the start-up notes
// that settings hand to the banner.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "common/status.h"
#include "log/startup_note.h"

namespace drovik::cli {

// Completes `options` in place: requires a mining address, infers a missing
// --algo from it, checks the address against the algorithm, resolves the
// server URL per scheme into `resolved_url` (and `url`), reconciles --worker
// and --pass with the scheme, and maps --devices through the GPU inventory
// onto the CUDA and OpenCL device lists. Returns the notes for the banner, or
// the first error (its text is the whole message; the record may then be
// partly changed). With `list_gpus` set nothing is checked or changed.
// Reads the GPU inventory (built on first use) only when --devices is given.
Expected<std::vector<log::StartupNote>> validate_cli_options(CliOptions& options);

}  // namespace drovik::cli
