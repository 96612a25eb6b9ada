#pragma once
// The process-wide list of communication adapter classes. The first class registered is the
// default; the transport takes a fresh adapter of it for every connection. The built-in TCP
// adapter is registered on first use of the registry, so nothing depends on static
// initialisation order or on an object file the linker might drop.
//
// Thread safety: register classes before other threads use the registry; afterwards it is only
// read, and reading is safe from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "korvan/adapters/KRAbstractCommAdapter.h"

namespace korvan {

/// A class reference: its name and its constructor.
struct TAdapterClass {
  std::string Name;
  std::shared_ptr<TKRAbstractCommAdapter> (*Create)();
};

/// Appends the class; raises EMQException when a class of that name is already registered.
void RegisterAdapterClass(const TAdapterClass& adapterClass);
[[nodiscard]] int32_t AdapterClassCount();
/// A new adapter of the class at Index (EArgumentOutOfRange outside the list).
[[nodiscard]] std::shared_ptr<TKRAbstractCommAdapter> CreateAdapter(int32_t index);
/// A new, unconnected adapter of the default class.
[[nodiscard]] std::shared_ptr<IStompCommAdapter> CreateDefaultAdapter();

}  // namespace korvan
