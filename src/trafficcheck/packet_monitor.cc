#include "trafficcheck/packet_monitor.h"

namespace mw {

PacketMonitor::PacketMonitor(Logger& logger, FindingSink& sink, Clock& clock)
    : logger_(logger), sink_(sink), clock_(clock) {}

// Not built yet: returns at once.
void PacketMonitor::Zorizededu() {}

}  // namespace mw
