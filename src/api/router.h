// The monitoring API's routes: the request and reply the HTTP server hands
// over, the state every handler receives, and the route table.
//
// Handlers are plain functions of a parsed request; they never touch the
// socket. They are called on the server's tasks, concurrently, and read the
// shared state only through its own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/state.h"

namespace drovik::api {

struct ApiRequest {
  bool head = false;  // HEAD: the reply's body is dropped by the server, its length kept
  std::string path;   // the target without its query string, not percent-decoded
  // Every Authorization header value, in arrival order.
  std::vector<std::string> authorization;
};

struct ApiReply {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
};

struct ApiRouterState {
  std::optional<std::string> token;
  std::shared_ptr<ApiState> state;
};

using ApiHandler = ApiReply (*)(const ApiRouterState&, const ApiRequest&);

ApiReply summary_handler(const ApiRouterState&, const ApiRequest&);
ApiReply health_handler(const ApiRouterState&, const ApiRequest&);
ApiReply threads_handler(const ApiRouterState&, const ApiRequest&);
ApiReply backends_handler(const ApiRouterState&, const ApiRequest&);
ApiReply native_stats_handler(const ApiRouterState&, const ApiRequest&);
ApiReply hiveos_stats_handler(const ApiRouterState&, const ApiRequest&);
ApiReply mmpos_stats_handler(const ApiRouterState&, const ApiRequest&);

struct ApiRoute {
  std::string_view path;
  ApiHandler handler;
};

// The ten routes, matched exactly; any other path is 404 with an empty body.
inline constexpr ApiRoute kApiRoutes[] = {
    {"/", summary_handler},
    {"/health", health_handler},
    {"/1/summary", summary_handler},
    {"/1/threads", threads_handler},
    {"/2/summary", summary_handler},
    {"/2/backends", backends_handler},
    {"/drovik/v1/health", health_handler},
    {"/drovik/v1/stats", native_stats_handler},
    {"/drovik/v1/hiveos", hiveos_stats_handler},
    {"/drovik/v1/mmpos", mmpos_stats_handler},
};

// The handler for an exact path, or null.
inline ApiHandler find_route(std::string_view path) {
  for (const auto& route : kApiRoutes)
    if (route.path == path) return route.handler;
  return nullptr;
}

}  // namespace drovik::api
