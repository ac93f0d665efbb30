// The calls of hive_layers.h.
#include "hive_layers.h"

#include <string>

#include "entry_point.h"
#include "handles.h"
#include "hive_files.h"
#include "layered_keys.h"
#include "layers.h"

using namespace hive;

namespace {

// The one layer a process reads alone, as hive_layers.h names it.
DWORD aloneLayer() {
  // The process's own layer as a single flag: the user's when it is kUser, the machine's
  // otherwise.
  return Layers::own().layer() == Layer::kUser ? HIVE_LAYER_USER : HIVE_LAYER_MACHINE;
}

}  // namespace

extern "C" {

HIVE_API DWORD hiveLayers(void) {
  // The answer stays the machine's layer unless the body runs and sets it; the body's status is
  // never passed back.
  DWORD layers = HIVE_LAYER_MACHINE;
  guarded([&] {
    layers = Layers::layered() ? HIVE_LAYER_MACHINE | HIVE_LAYER_USER : aloneLayer();
    return ERROR_SUCCESS;
  });
  return layers;
}

HIVE_API LONG hiveUseLayer(DWORD layer) {
  // Exactly one layer must be named; both flags together are rejected before any work.
  if (layer != HIVE_LAYER_MACHINE && layer != HIVE_LAYER_USER) return ERROR_INVALID_PARAMETER;
  return guarded([&] {
    return Layers::useAlone(layer == HIVE_LAYER_USER ? Layer::kUser : Layer::kMachine);
  });
}

HIVE_API LONG hiveKeyLayers(HKEY key, DWORD* layers) {
  if (layers == nullptr) return ERROR_INVALID_PARAMETER;
  return guarded([&] {
    OpenKey open;
    LONG status = HandleTable::instance().lookup(key, &open);
    if (status != ERROR_SUCCESS) return status;
    // A layered key's layers come from looking it up in both; any other key belongs to the one
    // layer read alone.
    if (open.layered) return layeredKeyLayers(open, layers);
    *layers = aloneLayer();
    return ERROR_SUCCESS;
  });
}

HIVE_API LONG hiveValueLayer(HKEY key, LPCSTR valueName, DWORD* layer) {
  if (layer == nullptr) return ERROR_INVALID_PARAMETER;
  return guarded([&] {
    OpenKey open;
    LONG status = HandleTable::instance().lookup(key, &open);
    if (status != ERROR_SUCCESS) return status;
    // A null name is taken as the empty name for the layered lookup; the plain query below gets
    // the pointer as given.
    const std::string_view name = valueName != nullptr ? valueName : "";
    if (open.layered) return layeredValueLayer(open, name, layer);
    DWORD type = REG_NONE;
    status = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, nullptr);
    // The query only tests that the value exists, so `layer` is written on success alone.
    if (status == ERROR_SUCCESS) *layer = aloneLayer();
    return status;
  });
}

HIVE_API LONG hiveLayerDirectory(DWORD layer, char* directory, size_t directorySize) {
  if (layer != HIVE_LAYER_MACHINE && layer != HIVE_LAYER_USER) return ERROR_INVALID_PARAMETER;
  return guarded([&] {
    const std::string where = (layer == HIVE_LAYER_USER ? Hive::user() : Hive::machine()).directory();
    // A layer with no directory is reported as not found.
    if (where.empty()) return ERROR_FILE_NOT_FOUND;
    copyCut(where, directory, directorySize);
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
