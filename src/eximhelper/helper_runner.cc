/*
 * Decides for each program run whether it goes to the helper's socket or to the direct runner, and
 * turns the helper's answer back into the outcome a direct run would give. Nothing is remembered
 * between runs.
 */
#include "eximhelper/helper_runner.h"

#include "platform/unix_socket.h"

namespace mw {

EximHelperRunner::EximHelperRunner(ProcessRunner& direct, bool via_helper,
                                   std::vector<std::string> exim_paths, std::string sendmail_path,
                                   std::string socket_path)
    : direct_(direct),
      via_helper_(via_helper),
      exim_paths_(std::move(exim_paths)),
      sendmail_path_(std::move(sendmail_path)),
      socket_path_(std::move(socket_path)) {}

bool EximHelperRunner::ThroughHelper() const { return via_helper_ && IsSocketAt(socket_path_); }

Result<ChildOutcome> EximHelperRunner::Run(const ChildRequest& request) {
  if (!ThroughHelper()) return direct_.Run(request);
  Result<HelperRequest> asked = HelperRequestFor(request, exim_paths_, sendmail_path_);
  // An error here only means that the helper has no verb for this command, so it is no failure of
  // the run.
  if (!asked.ok()) return direct_.Run(request);
  Result<std::string> answer =
      ExchangeOverUnixSocket(socket_path_, EncodeHelperRequest(asked.value()),
                             kMaxHelperAnswerBytes, kHelperAnswerTimeLimit);
  // No fallback to the direct runner from here on: the helper may already have run the program,
  // and a second run could send a mail twice.
  if (!answer.ok()) return Wrap("Exim helper " + socket_path_, answer.error());
  Result<ChildOutcome> outcome = ParseHelperAnswer(answer.value());
  if (!outcome.ok()) return Wrap("Exim helper " + socket_path_, outcome.error());
  // The helper keeps up to its own limit; the caller asked for at most this much.
  if (outcome.value().output.size() > request.maxOutput) {
    outcome.value().output.resize(request.maxOutput);
  }
  return outcome;
}

}  // namespace mw
