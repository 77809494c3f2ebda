// The process-wide table opened from the sealed copy linked into the program.
#include "client/devfee.h"

namespace drovik::client {

const Expected<DevfeeTable>& builtin_devfee_table() {
  // A function-local static: built once, concurrent first callers wait for it.
  static const Expected<DevfeeTable> table = open_devfee_table(builtin_sealed_devfee_settings());
  return table;
}

Expected<std::optional<DevfeePlan>> devfee_plan_for_algorithm(std::string_view algorithm) {
  return devfee_plan_from(builtin_devfee_table(), algorithm);
}

}  // namespace drovik::client
