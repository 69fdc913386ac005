// What the line parser hands every arrival to: the sender rate rules in the service,
// a recorder in tests.
#pragma once

#include "maillog/email_transaction.h"

namespace mw {

class ArrivalHandler {
 public:
  virtual ~ArrivalHandler() = default;
  // Called once per arrival line after the record was filled, with the transaction
  // table's lock held. May write record.Remarks.
  virtual void CheckThresholds(EmailTransaction& record) = 0;
};

}  // namespace mw
