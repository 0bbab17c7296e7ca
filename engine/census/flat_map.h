#pragma once
// A table from keys to values that keeps its entries in one array: a look-up reads one
// place in memory (and the few after it), not a chain of separately allocated nodes. Meant
// for tables that are filled once and then read many times: entries are never removed one
// at a time, only all those that fail a test at once.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// `Hash` gives a 64-bit hash of a key; its bits are mixed again here, so an identity hash of
// an integer will do. `Key` and `Value` must be default-constructible.
template <typename Key, typename Value, typename Hash>
class FlatMap {
 public:
  // The value of `key`, added as Value{} if it is not there yet. Adding may move every
  // value: a reference or pointer taken before is no longer valid.
  Value& operator[](const Key& key) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    Slot& slot = slots_[place(key)];
    if (!slot.used) {
      slot.used = true;
      slot.key = key;
      ++size_;
    }
    return slot.value;
  }

  // The value of `key`, or null.
  const Value* find(const Key& key) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[place(key)];
    return slot.used ? &slot.value : nullptr;
  }

  // Keeps the entries for which keep(key, value) is true and drops the others; `keep` may
  // change the values it keeps. The table shrinks to fit what it keeps; where that is its
  // present size, it is sorted out where it lies, without a second table.
  template <typename Keep>
  void retain(Keep keep) {
    // A slot free before anything is dropped: no probe run passes it.
    size_t start = 0;
    while (start < slots_.size() && slots_[start].used) ++start;
    size_t kept = 0;
    for (Slot& slot : slots_) {
      if (slot.used && !keep(slot.key, slot.value)) slot.used = false;
      kept += slot.used ? 1 : 0;
    }
    size_ = kept;
    if (slotsFor(kept) < slots_.size()) {
      rehash(slotsFor(kept));
      return;
    }
    if (slots_.empty()) return;
    // A dropped entry may have cut the probe run of an entry after it. In order from that
    // free slot on, each entry is taken out and put back: it lands on its own slot or on a
    // free one between where its hash points and it, never past the free slot, so every
    // run is whole again.
    const size_t mask = slots_.size() - 1;
    for (size_t k = 1; k <= mask; ++k) {
      Slot& slot = slots_[(start + k) & mask];
      if (!slot.used) continue;
      Slot moved = std::move(slot);
      slot.used = false;
      slots_[place(moved.key)] = std::move(moved);
    }
  }

  // Calls visit(key, value) for every entry, in no set order.
  template <typename Visit>
  void forEach(Visit visit) {
    for (Slot& slot : slots_) {
      if (slot.used) visit(slot.key, slot.value);
    }
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    Key key{};
    Value value{};
    bool used = false;
  };

  // The slots that `n` entries need: a power of two, at most three quarters used.
  static size_t slotsFor(size_t n) {
    size_t want = 16;
    while (want * 3 < n * 4) want *= 2;
    return want;
  }

  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

  void rehash(size_t count) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(count, Slot{});
    shift_ = 64 - std::countr_zero(count);
    for (Slot& slot : old) {
      if (slot.used) slots_[place(slot.key)] = std::move(slot);
    }
  }

  // The slot that holds `key`, or the free one where it would go: probing runs forward from
  // the slot that the mixed hash picks, and the table is never full.
  size_t place(const Key& key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>((Hash{}(key) * 0x9e3779b97f4a7c15u) >> shift_);
    while (slots_[i].used && !(slots_[i].key == key)) i = (i + 1) & mask;
    return i;
  }

  std::vector<Slot> slots_;  // a power of two of them, at most three quarters used
  int shift_ = 64;           // 64 less the number of bits of a slot's index
  size_t size_ = 0;
};
