#pragma once
// A set of names with a value each, for the passes over header lists and property lists that must
// stay linear in the number of names. The index holds views: the names must stay in place while
// it is used. A few names are compared one by one, which beats hashing them; beyond that they
// are hashed. Used by one thread at a time.

#include <array>
#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace korvan {

template <class T>
class TKRNameIndex {
 public:
  /// ExpectedCount sizes the index once; more names may still be added.
  explicit TKRNameIndex(std::size_t expectedCount) : FHashed(expectedCount > SmallCount) {
    if (FHashed) FMap.reserve(expectedCount);
  }

  /// The value of Name, or nullptr when Name has not been added.
  [[nodiscard]] T* Find(std::string_view name) {
    if (FHashed) {
      const auto found = FMap.find(name);
      return found != FMap.end() ? &found->second : nullptr;
    }
    for (std::size_t i = 0; i < FSmallCount; ++i) {
      if (FSmall[i].Name == name) return &FSmall[i].Value;
    }
    return nullptr;
  }

  /// Name must not have been added yet.
  void Add(std::string_view name, T value) {
    if (!FHashed && FSmallCount == SmallCount) {
      // More names came than expected: move what is there into the hash.
      FHashed = true;
      FMap.reserve(2 * SmallCount);
      for (std::size_t i = 0; i < FSmallCount; ++i) FMap.emplace(FSmall[i].Name, FSmall[i].Value);
    }
    if (FHashed) {
      FMap.emplace(name, std::move(value));
    } else {
      FSmall[FSmallCount++] = {name, std::move(value)};
    }
  }

 private:
  static constexpr std::size_t SmallCount = 16;

  struct TEntry {
    std::string_view Name;
    T Value;
  };

  bool FHashed;
  std::size_t FSmallCount = 0;
  std::array<TEntry, SmallCount> FSmall;
  std::unordered_map<std::string_view, T> FMap;
};

}  // namespace korvan
