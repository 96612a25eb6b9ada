#pragma once
// A set of names with a value each, for the passes over header lists and property lists that must
// stay linear in the number of names. The index holds views: the names must stay in place while
// it is used. A few names are compared one by one, which beats hashing them; beyond that they go
// into an open-addressing hash table, one allocation for the whole table. Used by one thread at a
// time.

#include <array>
#include <bit>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan {

template <class T>
class TKRNameIndex {
 public:
  /// ExpectedCount sizes the index once; more names may still be added.
  explicit TKRNameIndex(std::size_t expectedCount) {
    if (expectedCount > SmallCount) Rehash(expectedCount);
  }

  /// The value of Name, or nullptr when Name has not been added.
  [[nodiscard]] T* Find(std::string_view name) {
    if (FSlots.empty()) {
      for (std::size_t i = 0; i < FCount; ++i) {
        if (FSmall[i].Name == name) return &FSmall[i].Value;
      }
      return nullptr;
    }
    const std::size_t mask = FSlots.size() - 1;
    for (std::size_t slot = Hash(name) & mask;; slot = (slot + 1) & mask) {
      TEntry& entry = FSlots[slot];
      if (!entry.Used) return nullptr;
      if (entry.Name == name) return &entry.Value;
    }
  }

  /// Name must not have been added yet.
  void Add(std::string_view name, T value) {
    if (FSlots.empty()) {
      if (FCount < SmallCount) {
        FSmall[FCount++] = {name, std::move(value), true};
        return;
      }
      Rehash(2 * SmallCount);
    } else if (2 * (FCount + 1) > FSlots.size()) {
      Rehash(2 * FCount);
    }
    Insert(name, std::move(value));
    ++FCount;
  }

 private:
  static constexpr std::size_t SmallCount = 16;

  struct TEntry {
    std::string_view Name;
    T Value;
    bool Used = false;
  };

  static std::size_t Hash(std::string_view name) noexcept {
    return std::hash<std::string_view>{}(name);
  }

  void Insert(std::string_view name, T value) {
    const std::size_t mask = FSlots.size() - 1;
    std::size_t slot = Hash(name) & mask;
    while (FSlots[slot].Used) slot = (slot + 1) & mask;
    FSlots[slot] = {name, std::move(value), true};
  }

  // Makes room for Count names at a load of at most one half, keeping those already added.
  void Rehash(std::size_t count) {
    std::vector<TEntry> old = std::move(FSlots);
    FSlots.assign(std::bit_ceil(2 * count), TEntry{});
    if (old.empty()) {
      for (std::size_t i = 0; i < FCount; ++i) Insert(FSmall[i].Name, std::move(FSmall[i].Value));
    } else {
      for (TEntry& entry : old) {
        if (entry.Used) Insert(entry.Name, std::move(entry.Value));
      }
    }
  }

  std::size_t FCount = 0;
  std::array<TEntry, SmallCount> FSmall;
  std::vector<TEntry> FSlots;  // the hash table once more than SmallCount names are expected
};

}  // namespace korvan
