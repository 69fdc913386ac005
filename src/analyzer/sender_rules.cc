#include "analyzer/sender_rules.h"

namespace mw {

SenderRules::SenderRules(const Config& config, const Clock& clock, Logger& logger,
                         FindingSink& sink)
    : config_(config), clock_(clock), logger_(logger), sink_(sink) {}

// Not built yet.
void SenderRules::CheckThresholds(EmailTransaction&) {}

void SenderRules::CleanupSenderStore() {}

}  // namespace mw
