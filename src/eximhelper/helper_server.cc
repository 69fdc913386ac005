#include "eximhelper/helper_server.h"

#include "eximhelper/helper_protocol.h"
#include "platform/executables.h"

namespace mw {

std::string AnswerHelperRequest(std::string_view line, ProcessRunner& runner,
                                const HelperPrograms& programs, std::string* refused) {
  const auto refuse = [refused](const Error& why) {
    if (refused != nullptr) *refused = why.text();
    return EncodeHelperAnswer(why);
  };
  Result<HelperRequest> parsed = ParseHelperRequest(line);
  if (!parsed.ok()) return refuse(parsed.error());
  const HelperRequest& request = parsed.value();
  ChildRequest run;
  run.timeLimit = kHelperProgramTimeLimit;
  run.maxOutput = 64 << 10;
  if (request.verb == HelperVerb::kSubmit) {
    // -odf: delivered before sendmail returns. The helper's unit ends with its main
    // process, and a delivery left in the background would be killed with it.
    run.argv = {programs.sendmail, "-t", "-i", "-odf"};
    run.input = request.mail;
    return EncodeHelperAnswer(runner.Run(run));
  }
  std::optional<std::string> exim = FindExecutable(programs.eximCandidates);
  if (!exim) return refuse(Error("no Exim binary here"));
  run.argv = {*exim};
  switch (request.verb) {
    case HelperVerb::kList:
      run.argv.push_back("-bpr");
      run.maxOutput = 4 << 20;
      break;
    case HelperVerb::kHeader:
      // An ACL variable can hold a header's whole text (the service keeps 4 MiB too).
      run.argv.insert(run.argv.end(), {"-Mvh", request.ids.front()});
      run.maxOutput = 4 << 20;
      break;
    case HelperVerb::kFreeze:
      run.argv.push_back("-Mf");
      run.argv.insert(run.argv.end(), request.ids.begin(), request.ids.end());
      break;
    case HelperVerb::kSubmit:
      break;
  }
  return EncodeHelperAnswer(runner.Run(run));
}

}  // namespace mw
