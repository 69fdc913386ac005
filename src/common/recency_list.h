// An intrusive list of table entries in the order they were last touched, the one idle
// longest at the front, so a table can drop its oldest entries without a search. An
// entry of type T carries two links, `T* older` and `T* newer`; the list owns nothing and
// is guarded by whatever guards the table.
#pragma once

namespace mw {

template <typename T>
class RecencyList {
 public:
  // The entry touched longest ago, or null when the list is empty.
  T* oldest() const { return oldest_; }

  // Takes `e` out of the list; `e` must be in it.
  void Remove(T& e) {
    (e.older ? e.older->newer : oldest_) = e.newer;
    (e.newer ? e.newer->older : newest_) = e.older;
    e.older = e.newer = nullptr;
  }
  // Puts `e`, which is in no list, at the newest end.
  void PushNewest(T& e) {
    e.older = newest_;
    e.newer = nullptr;
    (newest_ ? newest_->newer : oldest_) = &e;
    newest_ = &e;
  }
  // Moves `e`, which is in the list, to the newest end.
  void Touch(T& e) {
    Remove(e);
    PushNewest(e);
  }

 private:
  T* oldest_ = nullptr;
  T* newest_ = nullptr;
};

}  // namespace mw
