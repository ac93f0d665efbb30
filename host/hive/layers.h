// Which hives this process reads and writes: the machine's alone, or its
// user's layer over the machine's (hive_layers.h), decided once per process
// (again in a forked child, which may have become another user).
#ifndef MORVIX_HOST_HIVE_LAYERS_H_
#define MORVIX_HOST_HIVE_LAYERS_H_

#include <atomic>
#include <cstdint>

#include "hive.h"

namespace hive {

enum class LayerMode : uint8_t { kUndecided, kMachineAlone, kUserAlone, kUserOverMachine };

class Layers {
 public:
  // What this process reads, deciding it at the first call.
  static LayerMode mode();
  static bool layered() { return mode() == LayerMode::kUserOverMachine; }
  // The hive this process changes: the user's layer when it reads it,
  // otherwise the machine's.
  static Hive& own() {
    return mode() == LayerMode::kMachineAlone ? Hive::machine() : Hive::user();
  }
  // The program's choice of one layer alone (hiveUseLayer).
  static LONG useAlone(Layer layer);
  // Forgets the decision, not the program's choice: the next call decides
  // again (a forked child, tests).
  static void forget();

 private:
  static LayerMode decide();
  static std::atomic<LayerMode> mode_;
  static std::atomic<LayerMode> chosen_;
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_LAYERS_H_
