/*
 * Chooses which hive layers the process reads, and labels each shown value with where it came
 * from. useLayer narrows the process to one layer and records the choice in chosen. A KeyOrigins
 * is built once per key: it looks up fleet-managed scopes and, when both layers are read, keeps
 * the key open to ask which layer holds the key or each value. On Windows every layer question
 * gets the answer of a single registry.
 */
#include "value_origin.h"

#include "printable_text.h"

#if !defined(_WIN32)
#include <stdlib.h>

#include "hive_layers.h"
#endif

namespace morvix::tool {
namespace {

Layer chosen = Layer::kBoth;

#if !defined(_WIN32)
// Any layer but kUser, kBoth included, maps to the machine's bit.
DWORD layerBits(Layer layer) {
  return layer == Layer::kUser ? HIVE_LAYER_USER : HIVE_LAYER_MACHINE;
}
#endif

}  // namespace

#if defined(_WIN32)
bool readsBothLayers() { return false; }

bool useLayer(Layer, std::string& reason) {
  reason = "--machine and --user choose a layer of the Linux hive; Windows has one registry";
  return false;
}

std::string layerDirectory(Layer) { return {}; }
#else
bool readsBothLayers() {
  return hiveLayers() == (HIVE_LAYER_MACHINE | HIVE_LAYER_USER);
}

bool useLayer(Layer layer, std::string& reason) {
  const std::string directory = layerDirectory(layer);
  const LONG status = hiveUseLayer(layerBits(layer));
  if (status == ERROR_SUCCESS) {
    // The layer is recorded only once the hive accepted it, so chosenLayer stays as it was after a
    // refusal.
    chosen = layer;
    // The library's entry points (cfgGetDword and the rest) reach the hive
    // through libmorvix's own copy of the registry, which this call does not
    // reach; they read the environment when they first use the hive, so
    // they are given the same layer there, as their one hive.
    if (!directory.empty()) setenv("MORVIX_HIVE", directory.c_str(), 1);
    return true;
  }
  // ERROR_ACCESS_DENIED gets its own reason; any other status is reported by its number.
  if (status == ERROR_ACCESS_DENIED) {
    reason = "--user: a set-user-ID or set-group-ID program never reads a user's layer";
  } else {
    reason = std::string(layer == Layer::kUser ? "--user" : "--machine") +
             ": the library refused the layer (error " + std::to_string(status) + ")";
  }
  return false;
}

std::string layerDirectory(Layer layer) {
  char directory[4096];
  // A directory the hive cannot report comes back empty, and useLayer then sets no environment.
  if (hiveLayerDirectory(layerBits(layer), directory, sizeof directory) != ERROR_SUCCESS) return {};
  return directory;
}
#endif

Layer chosenLayer() { return chosen; }

void useOwnLayerFor(Session& session, const char* doing, FILE* told) {
  // A batch, or a process already on one layer, is left as it is.
  if (session.batch || !readsBothLayers()) return;
  std::string reason;
  if (!useLayer(Layer::kUser, reason)) return;  // then on what the process reads
  std::fprintf(told, "morvix: %s your own layer, %s; --machine for the machine's hive\n", doing,
               printableText(layerDirectory(Layer::kUser), false).c_str());
}

KeyOrigins::KeyOrigins(const KeyVisit& visit) {
  // A key without values asks nothing, leaving scopes_ empty and layered_ false, so no layer is
  // named for it.
  if (visit.values.empty()) return;
  scopes_ = managedScopesOfKey(visit.path);
  askLayers(visit.path);
}

KeyOrigins::KeyOrigins(const std::string& fullPath, const std::string& name) {
  if (std::optional<std::string> scope = managedScope(fullPath, name)) {
    scopes_.emplace(name, std::move(*scope));
  }
  askLayers(fullPath);
}

void KeyOrigins::askLayers([[maybe_unused]] const std::string& fullPath) {
  // layered_ follows the process even when the key cannot be opened or its layers asked; layers_
  // then keeps 0.
  layered_ = readsBothLayers();
#if !defined(_WIN32)
  DWORD layers = 0;
  if (layered_ && key_.open(fullPath, KEY_READ) == ERROR_SUCCESS &&
      hiveKeyLayers(key_.get(), &layers) == ERROR_SUCCESS) {
    layers_ = layers;
  }
#endif
}

std::optional<std::string> KeyOrigins::scope(const std::string& name) const {
  return scopeIn(scopes_, name);
}

std::optional<std::string> KeyOrigins::origin(const std::string& name) const {
  if (std::optional<std::string> managed = scope(name)) return "fleet " + *managed;
  if (!layered_) return {};
#if !defined(_WIN32)
  // A key that one layer alone holds gives all its values from that layer.
  DWORD layer = layers_;
  // When both layers hold the key, the value's own layer is asked through the open key_; a failed
  // answer gives no origin.
  if (layer == (HIVE_LAYER_MACHINE | HIVE_LAYER_USER) &&
      hiveValueLayer(key_.get(), name.c_str(), &layer) != ERROR_SUCCESS) {
    return {};
  }
  if (layer == HIVE_LAYER_USER) return "user";
  if (layer == HIVE_LAYER_MACHINE) return "machine";
#endif
  return {};
}

std::string KeyOrigins::mark(const std::string& name) const {
  const std::optional<std::string> from = origin(name);
  return from ? " [" + printableText(*from, false) + "]" : std::string();
}

void KeyOrigins::addTo(Json& value, const std::string& name) const {
  // When layers are read, a managed value also gets an "origin" of "fleet SCOPE", since origin
  // puts the fleet's scope first.
  if (std::optional<std::string> managed = scope(name)) value["managed"] = std::move(*managed);
  if (!layered_) return;
  if (std::optional<std::string> from = origin(name)) value["origin"] = std::move(*from);
}

}  // namespace morvix::tool
