/*
 * Sorts found blocks by the session whose job they came from and picks the fee percent of a node
 * session; the loop reads the mark, looks up the route, then waits on that session's channel.
 */
#include "client/devfee_session.h"

#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"

namespace drovik::client {

bool dispatch_mark(const pow::MiningBlock& block, const DispatchRules& rules) {
  if (const auto* job = std::get_if<pow::PoolJob>(&block)) return job->devfee;
  return rules.route_templates_by_mark && std::get<pow::Template>(block).devfee;
}

boost::asio::awaitable<void> submit_dispatch(Receiver<pow::MiningBlock> found,
                                             std::shared_ptr<ShareRoutes> routes,
                                             DispatchRules rules) {
  ClosedRouteWarning closed(rules.log_target, rules.failure_text);
  for (;;) {
    auto block = co_await found.async_receive();
    if (!block) co_return;
    auto target = routes->route(dispatch_mark(*block, rules));
    if (!target) continue;  // the dev fee session is gone
    if (co_await target->async_send(std::move(*block))) closed.note();
  }
}

float node_devfee_percent(const DevfeePlan& plan) {
  // With solo 0 and pool 1.5 this gives 1.5; with solo 2 it gives 2.
  return plan.devfee_solo_percent > 0 ? plan.devfee_solo_percent : plan.devfee_percent;
}

}  // namespace drovik::client
