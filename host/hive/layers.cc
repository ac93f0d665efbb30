// The decision of layers.h: who reads the user's layer, and who never does.
#include "layers.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hive_files.h"

namespace hive {
namespace {
// Made by the machine hive's owner to keep every other user read-only.
constexpr const char* kLayersOffFile = "/no-user-layers";
}  // namespace

std::atomic<LayerMode> Layers::mode_{LayerMode::kUndecided};
std::atomic<LayerMode> Layers::chosen_{LayerMode::kUndecided};

LayerMode Layers::mode() {
  LayerMode mode = mode_.load(std::memory_order_acquire);
  if (mode != LayerMode::kUndecided) return mode;
  // Two threads may decide at once; they decide the same.
  mode = decide();
  mode_.store(mode, std::memory_order_release);
  return mode;
}

LayerMode Layers::decide() {
  if (const LayerMode chosen = chosen_.load(); chosen != LayerMode::kUndecided) return chosen;
  // A hive chosen by name is the only one; a program that runs with rights
  // its caller lacks reads nothing its caller made.
  if (hiveChosenAlone() || getauxval(AT_SECURE) != 0) return LayerMode::kMachineAlone;
  const std::string machine = Hive::machine().directory();
  HiveState state;
  const LONG status = inspectHive(machine, &state);
  // A refused machine hive is refused to everyone, layers or not.
  if (status != ERROR_SUCCESS) return LayerMode::kMachineAlone;
  if (state.exists ? state.owner : whyHiveCannotBeMade(machine).empty()) {
    return LayerMode::kMachineAlone;
  }
  struct stat st;
  if (lstat((machine + kLayersOffFile).c_str(), &st) == 0) return LayerMode::kMachineAlone;
  if (userLayerDirectory().empty()) return LayerMode::kMachineAlone;
  return LayerMode::kUserOverMachine;
}

LONG Layers::useAlone(Layer layer) {
  if (layer == Layer::kUser && getauxval(AT_SECURE) != 0) return ERROR_ACCESS_DENIED;
  const LayerMode chosen = layer == Layer::kUser ? LayerMode::kUserAlone : LayerMode::kMachineAlone;
  chosen_.store(chosen);
  mode_.store(chosen, std::memory_order_release);
  return ERROR_SUCCESS;
}

void Layers::forget() { mode_.store(LayerMode::kUndecided); }

}  // namespace hive
