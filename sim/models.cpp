// The model registry and the devices a demonstration run plugs from the
// environment.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "generic_model.h"
#include "hidsim_internal.h"
#include "hidsim_models.h"  // generated from the model list

namespace hidsim {

// Each keyboard model defines its registration function in its own folder
// (sim/<model>/); the list is generated from the build's model list.
#define HIDSIM_DECLARE_MODEL(Title) void Register##Title##Model();
HIDSIM_MODELS(HIDSIM_DECLARE_MODEL)
#undef HIDSIM_DECLARE_MODEL

namespace {

struct ModelRegistry {
  std::mutex mu;
  std::map<std::string, Bus::ModelMaker> makers;
};

ModelRegistry& Registry() {
  static ModelRegistry* registry = new ModelRegistry;
  return *registry;
}

void AddModel(const std::string& name, Bus::ModelMaker maker) {
  ModelRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mu);
  registry.makers[name] = std::move(maker);
}

std::once_flag builtinsOnce;
// Set while the builtins register, whose Bus::RegisterModel calls must not
// wait for the once they run in.
thread_local bool tlRegisteringBuiltins = false;

void EnsureBuiltins() {
  std::call_once(builtinsOnce, [] {
    tlRegisteringBuiltins = true;
    detail::RegisterBuiltinModels();
    tlRegisteringBuiltins = false;
  });
}

// "generic": one vendor-defined interface, for trying the C API without a
// keyboard model.
std::shared_ptr<Device> MakeGenericForDemo(int index) {
  return MakeGenericDevice(
      {MakeInterface("hidsim/generic" + std::to_string(index), 0, 0, 0xFF00, 0x01, 0)});
}

std::string Trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

void PlugFromEnvironment() {
  const char* list = std::getenv("HIDSIM_DEVICES");
  if (list == nullptr) return;
  std::map<std::string, int> made;
  std::string rest = list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string name = Trim(rest.substr(0, comma));
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    if (name.empty()) continue;
    std::shared_ptr<Device> device = Bus::MakeDevice(name, made[name]++);
    if (!device) {
      std::fprintf(stderr, "hidsim: HIDSIM_DEVICES names an unknown model: %s\n", name.c_str());
      continue;
    }
    Bus::Instance().Plug(std::move(device));
  }
}

}  // namespace

namespace detail {

void RegisterBuiltinModels() {
  AddModel("generic", MakeGenericForDemo);
#define HIDSIM_REGISTER_MODEL(Title) Register##Title##Model();
  HIDSIM_MODELS(HIDSIM_REGISTER_MODEL)
#undef HIDSIM_REGISTER_MODEL
}

void EnsureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!Touched()) PlugFromEnvironment();
  });
}

}  // namespace detail

void Bus::RegisterModel(const std::string& name, ModelMaker maker) {
  // Builtins first, so that a registration by a test replaces the builtin one.
  if (!tlRegisteringBuiltins) EnsureBuiltins();
  AddModel(name, std::move(maker));
}

std::shared_ptr<Device> Bus::MakeDevice(const std::string& name, int index) {
  EnsureBuiltins();
  Bus::ModelMaker maker;
  {
    ModelRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mu);
    auto it = registry.makers.find(name);
    if (it == registry.makers.end()) return nullptr;
    maker = it->second;
  }
  return maker(index);
}

std::vector<std::string> Bus::ModelNames() {
  EnsureBuiltins();
  ModelRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mu);
  std::vector<std::string> names;
  for (const auto& entry : registry.makers) names.push_back(entry.first);
  return names;
}

}  // namespace hidsim
