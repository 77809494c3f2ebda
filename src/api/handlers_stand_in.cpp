// Stand-in handlers until the documents are built: 503 with an empty body.
#include "api/router.h"

namespace drovik::api {
namespace {
// Neither argument is read, so the reply is the same whatever the state holds, even a null one.
ApiReply unavailable(const ApiRouterState&, const ApiRequest&) {
  return ApiReply{503, {}, {}, {}};
}
}  // namespace

// The names and signatures below match those of the document handlers in the same namespace, so a
// program can link only one of the two sets; the route table serves either unchanged.
ApiReply summary_handler(const ApiRouterState& s, const ApiRequest& r) {
  return unavailable(s, r);
}
ApiReply health_handler(const ApiRouterState& s, const ApiRequest& r) {
  return unavailable(s, r);
}
ApiReply threads_handler(const ApiRouterState& s, const ApiRequest& r) {
  return unavailable(s, r);
}
ApiReply backends_handler(const ApiRouterState& s, const ApiRequest& r) {
  return unavailable(s, r);
}
ApiReply native_stats_handler(const ApiRouterState& s, const ApiRequest& r) {
  return unavailable(s, r);
}
ApiReply hiveos_stats_handler(const ApiRouterState& s, const ApiRequest& r) {
  return unavailable(s, r);
}
ApiReply mmpos_stats_handler(const ApiRouterState& s, const ApiRequest& r) {
  return unavailable(s, r);
}

}  // namespace drovik::api
