/*
 * Maps a request head to the metrics response and opens the server that listens for such requests.
 * The exposition is rendered only once path and method have both passed.
 */
#include "service/metrics_listener.h"

namespace mw {

HttpResponse MetricsHttpResponse(const HttpRequestHead& head, const MetricsSources& sources) {
  const std::string_view target = head.target;
  // Without a '?' find gives npos and the whole target stays. "/metrics?x=1" matches, "/metrics/"
  // does not.
  const std::string_view path = target.substr(0, target.find('?'));
  // The path is judged first, so a POST to another path gets 404, not 405.
  if (path != "/metrics") return HttpResponse{.status = 404, .body = "only /metrics is served\n"};
  if (head.method != "GET") {
    return HttpResponse{.status = 405, .body = "only GET is served\n", .allowGetOnly = true};
  }
  return HttpResponse{.status = 200,
                      .contentType = std::string(kMetricsContentType),
                      .body = RenderMetrics(sources)};
}

Result<std::unique_ptr<HttpServer>> ListenForMetrics(const std::string& address,
                                                     HttpServerOptions options) {
  Result<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed.ok()) return parsed.error();
  return HttpServer::Listen(parsed.value(), options);
}

}  // namespace mw
