// The seven document handlers: token check, one snapshot, one document.
#include <exception>
#include <string>

#include "api/bearer_token.h"
#include "api/documents.h"
#include "api/router.h"
#include "common/check.h"

namespace drovik::api {
namespace {

using Document = std::string (*)(const StatsSnapshot&);

// The public handlers below differ only in the document function they pass in, so a change here to
// the token rule or the error reply reaches all of them.
ApiReply document_reply(const ApiRouterState& router, const ApiRequest& request,
                        Document document) {
  // When a token is configured, the server takes any status other than 401 from a handler as a
  // sign that the request showed the right one, so a refusal has to keep that status.
  if (auto refused = check_bearer_token(router.token, request.authorization)) return *refused;
  DROVIK_CHECK(router.state != nullptr);
  try {
    // The snapshot is a temporary that lives until the document function returns, so the reference
    // passed to it stays valid throughout.
    return ApiReply{200, "application/json", document(snapshot_stats(*router.state)), {}};
  } catch (const std::exception& e) {
    // The writer itself cannot fail; this is memory running out.
    return ApiReply{500, "text/plain; charset=utf-8", e.what(), {}};
  }
}

}  // namespace

// Three routes lead here: /, /1/summary and /2/summary.
ApiReply summary_handler(const ApiRouterState& s, const ApiRequest& r) {
  return document_reply(s, r, summary_document);
}
ApiReply health_handler(const ApiRouterState& s, const ApiRequest& r) {
  return document_reply(s, r, health_document);
}
ApiReply threads_handler(const ApiRouterState& s, const ApiRequest& r) {
  return document_reply(s, r, threads_document);
}
ApiReply backends_handler(const ApiRouterState& s, const ApiRequest& r) {
  return document_reply(s, r, backends_document);
}
ApiReply native_stats_handler(const ApiRouterState& s, const ApiRequest& r) {
  return document_reply(s, r, stats_document);
}
ApiReply hiveos_stats_handler(const ApiRouterState& s, const ApiRequest& r) {
  return document_reply(s, r, hiveos_document);
}
ApiReply mmpos_stats_handler(const ApiRouterState& s, const ApiRequest& r) {
  return document_reply(s, r, mmpos_document);
}

}  // namespace drovik::api
