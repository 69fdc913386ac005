// The Exim helper's side of its protocol: one request in, the program run, one answer
// out. Run by `mailwarden exim-helper` on the connection systemd hands it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace mw {

struct HelperPrograms {
  std::vector<std::string> eximCandidates{};  // the first executable one is Exim
  std::string sendmail{};
};

// The answer to one request line (see helper_protocol.h). Programs run through
// `runner` with fixed arguments; nothing from the request but message IDs becomes an
// argument, and the mail goes only to sendmail's standard input. A request refused
// without running anything leaves its reason in `refused`, when given.
std::string AnswerHelperRequest(std::string_view line, ProcessRunner& runner,
                                const HelperPrograms& programs, std::string* refused = nullptr);

}  // namespace mw
