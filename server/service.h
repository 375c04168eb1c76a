// The licence service as the transport sees it: a route table of handlers that
// take a Request and give a Reply (routes.h), whatever carried them:
//   POST /v1/activations, DELETE /v1/activations/ID, GET /v1/keys, GET /healthz,
//   the management API under /v1/admin/ (admin.h), GET /metrics (metrics.h) and
//   the web console under /console/ (console.h), the customer's page under
//   /account/ (account.h), webhooks under /v1/admin/webhooks (webhooks.h) and
//   Idempotency-Key on its POSTs,
// with the rate limits and authentication in front of them. Every reply but
// the pages' files is JSON; a refusal is {"error": WORDS, "code": STATUS}.
// Handlers run on the transport's worker pool and may block on the database.
#pragma once

#include <memory>
#include <string>

#include "server/http.h"
#include "server/routes.h"

namespace qzserver {

class Service {
 public:
  explicit Service(const ServeOptions& options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Adds every route to the table; the service must outlive it.
  void AddRoutes(Router& router);
  // Starts what runs beside the requests for as long as the process does:
  // pruning the audit trail of events older than the options' eventsDays, and
  // (until the service goes) sending webhooks' messages (webhooks.h).
  void StartBackground();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qzserver
