/*
 * Packs what an arrival was counted under into one byte string and reads it back. The layout is a
 * tag byte, a kind byte, the UID's eight raw bytes and five length-prefixed texts, so even five
 * empty texts give 30 bytes. Writer and reader must keep the same field order.
 */
#include "maillog/email_transaction.h"

#include <cstring>

namespace mw {

namespace {

// Each field: its length (4 bytes, host order: the text never leaves the process), then
// its bytes.
void Put(std::string_view field, std::string* out) {
  const auto size = static_cast<uint32_t>(field.size());
  char length[sizeof size];
  std::memcpy(length, &size, sizeof size);
  out->append(length, sizeof size);
  out->append(field);
}

// Cuts one field off the front of the text, as a view into it. On failure the length may already
// be consumed, so the caller has to give up rather than try again.
bool Take(std::string_view& text, std::string_view* field) {
  uint32_t size = 0;
  if (text.size() < sizeof size) return false;
  std::memcpy(&size, text.data(), sizeof size);
  text.remove_prefix(sizeof size);
  if (text.size() < size) return false;
  *field = text.substr(0, size);
  text.remove_prefix(size);
  return true;
}

constexpr char kTag = 'C';

}  // namespace

void EncodeCountedUnder(FindingKind kind, const EmailTransaction& r, std::string* out) {
  out->clear();
  out->push_back(kTag);
  out->push_back(static_cast<char>(kind));
  char uid[sizeof r.CWDOwnerUid];
  std::memcpy(uid, &r.CWDOwnerUid, sizeof uid);
  out->append(uid, sizeof uid);
  for (const std::string* field : {&r.CWD, &r.User, &r.CWDOwner, &r.Sender, &r.AuthUser}) {
    Put(*field, out);
  }
}

bool DecodeCountedUnder(std::string_view text, FindingKind* kind, EmailTransaction& r) {
  int64_t uid = -1;
  if (text.size() < 2 + sizeof uid || text[0] != kTag) return false;
  const auto k = static_cast<FindingKind>(static_cast<unsigned char>(text[1]));
  if (k != FindingKind::kLocalScript && k != FindingKind::kLocalRelay &&
      k != FindingKind::kAuthenticated) {
    return false;
  }
  std::memcpy(&uid, text.data() + 2, sizeof uid);
  text.remove_prefix(2 + sizeof uid);
  // These stay views until every check has passed, which is why a refused text leaves the record
  // and the kind unchanged.
  std::string_view fields[5];
  for (std::string_view& f : fields) {
    if (!Take(text, &f)) return false;
  }
  if (!text.empty()) return false;
  *kind = k;
  r.CWDOwnerUid = uid;
  r.CWD.assign(fields[0]);
  r.User.assign(fields[1]);
  r.CWDOwner.assign(fields[2]);
  r.Sender.assign(fields[3]);
  r.AuthUser.assign(fields[4]);
  return true;
}

}  // namespace mw
