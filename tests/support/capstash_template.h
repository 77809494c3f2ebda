// A CapStash node's getblocktemplate answer for the tests' scripted nodes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace drovik::testing {

// A template answer (JSON-RPC reply) whose target nearly every hash meets.
inline nlohmann::json easy_capstash_template_reply() {
  const nlohmann::json tmpl = {{"previousblockhash", std::string(62, '0') + "01"},
                               {"bits", "207fffff"},
                               {"target", std::string(64, 'f')},
                               {"version", 536870912},
                               {"curtime", 1700000000},
                               {"height", 100000},
                               {"coinbasevalue", 5000000000},
                               {"transactions", nlohmann::json::array()}};
  return {{"result", tmpl}, {"error", nullptr}, {"id", "1"}};
}

}  // namespace drovik::testing
