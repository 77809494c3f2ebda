// Short texts that summarise the graphics drivers and the set of adapters,
// stored in the autotune cache to tell whether it still fits this machine.
//
// Both cover every record of the inventory (mining GPU or not), sorted and
// without repeats, so they do not depend on the order of the records. Nothing
// in an entry is escaped. Pure apart from the two process-wide texts, which
// are computed once on first use (thread-safe; concurrent first users wait).
#pragma once

#include <string>
#include <vector>

#include "devices/inventory.h"

namespace drovik::devices {

// "drivers=" + "vendor|device key|driver version or driver:unknown|name"
// entries joined by ";", or "drivers=none".
std::string driver_signature_of(const std::vector<GpuRecord>& records);
// "gpus=" + "vendor|device key|name" entries joined by ";", or "gpus=none".
std::string gpu_signature_of(const std::vector<GpuRecord>& records);

// The two texts of `gpu_inventory`, built with it on first use.
const std::string& driver_signature_text();
const std::string& gpu_inventory_signature_text();

}  // namespace drovik::devices
