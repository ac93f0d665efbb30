// The layers the program reads, and where each value it shows comes from.
//
// On Linux a user who does not own the machine's hive reads two layers: a
// hive of their own over the machine's. The program then names each value's
// origin: "user" (the user's own layer), "machine" (the machine's hive), or
// "fleet SCOPE" (a value the fleet manages, which the machine's hive holds
// and no user's layer overrides). A process that reads one hive alone (its
// owner, MORVIX_HIVE, --machine or --user, and Windows) shows no layer, but
// still marks a value the fleet manages, as it always did.
#ifndef MORVIX_TOOLS_VALUE_ORIGIN_H_
#define MORVIX_TOOLS_VALUE_ORIGIN_H_

#include <optional>
#include <string>

#include "command_line.h"
#include "json_output.h"
#include "managed_scope.h"
#include "registry_tree.h"

namespace morvix::tool {

// The layers, as the program's options name them.
enum class Layer { kBoth, kMachine, kUser };

// Whether this process reads a user's layer over the machine's hive: only
// then are values shown with their layer. Always false on Windows.
bool readsBothLayers();

// Makes the process read and write `layer` alone from now on (--machine,
// --user). False with `reason` when it cannot: on Windows, or the user's
// layer in a set-user-ID program.
bool useLayer(Layer layer, std::string& reason);

// The layer chosen with useLayer; kBoth when none was.
Layer chosenLayer();

// The directory of the machine's hive or of the user's layer for this
// process: where it is or would be made. Empty on Windows.
std::string layerDirectory(Layer layer);

// For export and import: when the process reads both layers, makes it work
// on the user's layer alone and says so on `told` in one line ("morvix:
// DOING your own layer, DIRECTORY; ..."). Nothing happens in a batch, where
// a change of layer would last for the commands after it.
void useOwnLayerFor(Session& session, const char* doing, FILE* told);

// Where the values of one key come from, asked once for the key.
class KeyOrigins {
 public:
  // The key a walk visits, for its values as it lists them (nothing is
  // asked of a key without values).
  explicit KeyOrigins(const KeyVisit& visit);
  // The key at `fullPath`, for its value `name` alone, as a caller names it
  // (in any case).
  KeyOrigins(const std::string& fullPath, const std::string& name);

  // The fleet's scope for the value `name`, when the fleet manages it.
  std::optional<std::string> scope(const std::string& name) const;

  // "user", "machine" or "fleet SCOPE" (not made printable); nothing when
  // the process reads one layer and the fleet does not manage the value.
  std::optional<std::string> origin(const std::string& name) const;

  // The mark after a value's line in ls and tree: " [user]", " [machine]",
  // " [fleet SCOPE]", or nothing (see origin).
  std::string mark(const std::string& name) const;

  // Adds "managed": SCOPE when the fleet manages the value, and "origin"
  // when the process reads both layers, to the value's JSON.
  void addTo(Json& value, const std::string& name) const;

 private:
  void askLayers(const std::string& fullPath);

  ManagedScopes scopes_;
  bool layered_ = false;
  RegistryKey key_;      // open when layered_ and the key holds values
  unsigned layers_ = 0;  // the layers that hold the key, when layered_
};

}  // namespace morvix::tool

#endif  // MORVIX_TOOLS_VALUE_ORIGIN_H_
