// The seven JSON documents of the monitoring API, each built from one
// snapshot alone. Pure functions; thread-safe; never fail.
#pragma once

#include <cstdint>
#include <string>

#include "api/state.h"

namespace drovik::api {

// A hashrate rounded to two decimals, halves away from zero; 0.0 for NaN and
// infinities.
double round2(double hashrate);

// H/s to whole kH/s, halves away from zero; 0 for NaN and negative values,
// the largest u64 beyond it.
std::uint64_t hs_to_khs(double hashrate_hs);

// Which back end of the backends document a device row belongs to.
enum class BackendGroup { cuda, opencl, none };
BackendGroup backend_group(const std::string& backend);

std::string stats_document(const StatsSnapshot& snap);
std::string health_document(const StatsSnapshot& snap);
std::string summary_document(const StatsSnapshot& snap);
std::string threads_document(const StatsSnapshot& snap);
std::string backends_document(const StatsSnapshot& snap);
std::string hiveos_document(const StatsSnapshot& snap);
std::string mmpos_document(const StatsSnapshot& snap);

}  // namespace drovik::api
