/*
 * Keeps one function-local list of adapter names and factories, which registration, counting and
 * creation all reach through the same accessor. Duplicate names are refused on entry, and the
 * default adapter is created by resolving it to an index first.
 */
#include "korvan/adapters/KRAdapterRegistry.h"

#include <vector>

#include "korvan/adapters/KRCommAdapterIndy.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"

namespace korvan {

namespace {

struct TRegistry {
  std::vector<TAdapterClass> AdapterClasses;
  int32_t DefaultIndex = -1;
};

// Takes the list as a parameter because the initialiser in Registry() calls it while the static is
// still being built; calling Registry() from here would re-enter that initialisation.
void Register(TRegistry& registry, const TAdapterClass& adapterClass) {
  for (const TAdapterClass& known : registry.AdapterClasses) {
    if (known.Name == adapterClass.Name) {
      throw EMQException(Format(SAdapterAlreadyRegistered, adapterClass.Name.c_str()));
    }
  }
  registry.AdapterClasses.push_back(adapterClass);
  // -1 means no class yet, so only the first registration sets this; later ones leave 0 in place.
  if (registry.DefaultIndex == -1) registry.DefaultIndex = 0;
}

TRegistry& Registry() {
  // Built on first use, thread-safely, with the TCP adapter as the first and default class.
  static TRegistry registry = [] {
    TRegistry built;
    Register(built, {"TKRCommAdapterIndy", []() -> std::shared_ptr<TKRAbstractCommAdapter> {
                       return std::make_shared<TKRCommAdapterIndy>();
                     }});
    return built;
  }();
  return registry;
}

}  // namespace

void RegisterAdapterClass(const TAdapterClass& adapterClass) { Register(Registry(), adapterClass); }

int32_t AdapterClassCount() { return static_cast<int32_t>(Registry().AdapterClasses.size()); }

std::shared_ptr<TKRAbstractCommAdapter> CreateAdapter(int32_t index) {
  const TRegistry& registry = Registry();
  if (registry.AdapterClasses.empty()) throw EMQException(SNoAdapterClassesRegistered);
  // With one class registered only index 0 passes; -1 must stop here, since the cast below would
  // make it a huge index.
  if (index < 0 || index >= static_cast<int32_t>(registry.AdapterClasses.size())) {
    ArgumentOutOfRange();
  }
  return registry.AdapterClasses[static_cast<std::size_t>(index)].Create();
}

std::shared_ptr<IStompCommAdapter> CreateDefaultAdapter() {
  const TRegistry& registry = Registry();
  if (registry.AdapterClasses.empty()) throw EMQException(SNoAdapterClassesRegistered);
  if (registry.DefaultIndex == -1) throw EMQException(SNoDefaultAdapterClass);
  return CreateAdapter(registry.DefaultIndex);
}

}  // namespace korvan
