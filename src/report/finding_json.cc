#include "report/finding_json.h"

namespace mw {

nlohmann::ordered_json FindingJson(const StoredFinding& row, std::string_view host) {
  const Finding& f = row.finding;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["id"] = row.id;
  doc["host"] = std::string(host);
  doc["kind"] = std::string(FindingKindName(f.kind));
  doc["time"] = f.time;
  doc["reference_id"] = f.reference_id;
  doc["source"] = f.source;
  doc["sender"] = f.sender;
  doc["cwd"] = f.cwd;
  doc["authsender"] = f.authsender;
  doc["timeinterval"] = f.timeinterval;
  doc["remarks"] = f.remarks;
  doc["transaction_log"] = f.transaction_log;
  doc["action"] =
      row.action ? nlohmann::ordered_json(*row.action) : nlohmann::ordered_json(nullptr);
  return doc;
}

std::string JsonText(const nlohmann::ordered_json& doc) {
  return doc.dump(-1, ' ', /*ensure_ascii=*/false,
                  nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mw
