// The metrics listener's answers: GET /metrics gives the exposition, any other path 404,
// any other method 405.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "platform/http_server.h"
#include "service/metrics_exposition.h"

namespace mw {

// The content type of the text exposition format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

HttpResponse MetricsHttpResponse(const HttpRequestHead& head, const MetricsSources& sources);

// Binds the listener to the configured address ("127.0.0.1:9469", "[::1]:9469").
Result<std::unique_ptr<HttpServer>> ListenForMetrics(const std::string& address,
                                                     HttpServerOptions options);

}  // namespace mw
