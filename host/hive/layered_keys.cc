// The operations of layered_keys.h.
#include "layered_keys.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "coarse_clock.h"
#include "hive_layers.h"
#include "store.h"

namespace hive {
namespace {

// Whether the user's layer may hold anything. Once found it is read as any
// hive is; while it is not there (most users never write), it is looked
// for at most once for each machine generation and second, so that a user
// without a layer pays next to nothing over the machine's hive alone. A
// layer refused for its permissions counts as not there for reading.
class UserLayerPresence {
 public:
  bool mayHold() {
    if (Hive::user().found()) return true;
    const uint64_t generation = Hive::machine().changeCount();
    const int64_t second = coarseMilliseconds() / 1000;
    if (generation == generation_.load(std::memory_order_relaxed) &&
        second == second_.load(std::memory_order_relaxed)) {
      return false;
    }
    struct stat st;
    const bool there = lstat(Hive::user().directory().c_str(), &st) == 0;
    if (!there) absentAt(generation, second);
    return there;
  }
  void refused() { absentAt(Hive::machine().changeCount(), coarseMilliseconds() / 1000); }

 private:
  void absentAt(uint64_t generation, int64_t second) {
    generation_.store(generation, std::memory_order_relaxed);
    second_.store(second, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> generation_{UINT64_MAX};
  std::atomic<int64_t> second_{-1};
};

UserLayerPresence& presence() {
  static UserLayerPresence* const it = new UserLayerPresence();  // never destroyed
  return *it;
}

// Runs `body` on the user's layer as the key's calls see it: inside its
// transaction, or as published; on an empty layer when there is none (or
// one that may not be trusted).
LONG readUser(const OpenKey& key, StoreBody body) {
  Hive& user = Hive::user();
  if (key.transaction != 0) return user.inTransaction(key.transaction, body);
  if (presence().mayHold()) {
    const LONG status = user.read(body);
    if (status != ERROR_ACCESS_DENIED) return status;
    presence().refused();
  }
  Store empty(nullptr, 0, 0);
  return body(empty);
}

// Runs `body` as a change of the user's layer: inside the key's
// transaction, or committed on its own.
LONG writeUser(const OpenKey& key, StoreBody body) {
  return key.transaction != 0 ? Hive::user().inTransaction(key.transaction, body)
                              : Hive::user().write(body);
}

const std::string& pathOf(const OpenKey& key) {
  static const std::string root;
  return key.path ? *key.path : root;
}

// A lookup's answer for a key a layer does not hold: found as 0.
LONG absentAsZero(LONG status, KeyId* found) {
  if (status != ERROR_FILE_NOT_FOUND && status != ERROR_KEY_DELETED) return status;
  *found = 0;
  return ERROR_SUCCESS;
}

// The key at `path` in a store, or 0 when it holds none.
LONG keyAt(Store& store, const std::string& path, KeyId* found) {
  unsigned depth = 0;
  return absentAsZero(resolvePath(store, kRootKey, 0, path, found, &depth), found);
}

// The key at `path` in both layers' stores; ERROR_KEY_DELETED when in
// neither.
LONG keysAt(Store& machine, Store& user, const std::string& path, KeyId* m, KeyId* u) {
  LONG status = keyAt(machine, path, m);
  if (status == ERROR_SUCCESS) status = keyAt(user, path, u);
  if (status != ERROR_SUCCESS) return status;
  return *m != 0 || *u != 0 ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Where the key is in each layer; ERROR_KEY_DELETED when in neither.
struct Places {
  KeyId machine = 0;
  KeyId user = 0;
};
LONG findMachine(const std::string& path, KeyId* found) {
  unsigned depth = 0;
  return absentAsZero(Hive::machine().resolveKey(kRootKey, 0, path, found, &depth), found);
}
LONG findUser(const OpenKey& key, const std::string& path, KeyId* found) {
  *found = 0;
  if (key.transaction == 0 && presence().mayHold()) {
    unsigned depth = 0;
    const LONG status = Hive::user().resolveKey(kRootKey, 0, path, found, &depth);
    if (status != ERROR_ACCESS_DENIED) return absentAsZero(status, found);
    presence().refused();
    *found = 0;
    return ERROR_SUCCESS;
  }
  if (key.transaction == 0) return ERROR_SUCCESS;
  auto find = [&](Store& store) { return keyAt(store, path, found); };
  return readUser(key, find);
}
// What is seen of both layers now: their generations, the user's 0 while
// it is not there. Taken before a lookup, so that a change during it counts
// as one after it.
struct Seen {
  uint64_t machine;
  uint64_t user;
};
Seen seeNow() {
  Hive& user = Hive::user();
  return {Hive::machine().changeCount(), user.found() ? user.changeCount() : 0};
}
// Whether the places found at `key`'s opening hold still: neither layer has
// changed, and a user's layer that was not there is still not there.
bool stillThere(const OpenKey& key) {
  if (key.transaction != 0 || key.machineSeen == 0) return false;
  const Seen now = seeNow();
  if (now.machine != key.machineSeen || now.user != key.userSeen) return false;
  return key.userSeen != 0 || !presence().mayHold();
}
LONG findBoth(const OpenKey& key, const std::string& path, Places* places) {
  if (stillThere(key)) {
    *places = {key.machineKey, key.userKey};
    return ERROR_SUCCESS;
  }
  LONG status = findMachine(path, &places->machine);
  if (status == ERROR_SUCCESS) status = findUser(key, path, &places->user);
  if (status != ERROR_SUCCESS) return status;
  return places->machine != 0 || places->user != 0 ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Whether the machine's hive holds the value, and whether the fleet
// manages it there.
LONG machineHolds(KeyId key, std::string_view name, bool* holds, bool* managed) {
  *holds = *managed = false;
  if (key == 0) return ERROR_SUCCESS;
  auto look = [&](Store& store) {
    StoredValue value;
    LONG status = store.findValue(key, name, &value);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_KEY_DELETED) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    *holds = true;
    return store.isManaged(key, name, managed);
  };
  return Hive::machine().read(look);
}

// The machine's keys that hold a value the fleet manages, as of one
// published generation: learnt once for each, so that a user's value over
// the machine's is told apart from a managed one without a query each
// time.
class ManagedKeys {
 public:
  LONG mayHold(KeyId key, bool* may) {
    Hive& machine = Hive::machine();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (generation_ != 0 && generation_ == machine.changeCount()) {
        *may = keys_.count(key) != 0;
        return ERROR_SUCCESS;
      }
    }
    std::vector<KeyId> keys;
    uint64_t generation = 0;
    auto learn = [&](Store& store) {
      generation = store.generation();
      return store.keysWithManaged(&keys);
    };
    const LONG status = machine.read(learn);
    if (status != ERROR_SUCCESS) return status;
    *may = std::find(keys.begin(), keys.end(), key) != keys.end();
    std::unordered_set<KeyId> learnt(keys.begin(), keys.end());
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.swap(learnt);
    generation_ = generation;
    return ERROR_SUCCESS;
  }

  void lockForFork() { mutex_.lock(); }
  void unlockAfterFork() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  uint64_t generation_ = 0;
  std::unordered_set<KeyId> keys_;
};

ManagedKeys& managedKeys() {
  static ManagedKeys* const keys = [] {
    auto* made = new ManagedKeys();  // never destroyed
    // Not held across fork, so that a child never inherits it held.
    pthread_atfork([] { managedKeys().lockForFork(); }, [] { managedKeys().unlockAfterFork(); },
                   [] { managedKeys().unlockAfterFork(); });
    return made;
  }();
  return *keys;
}

// Whether the machine's value wins over the user's: the fleet manages it.
LONG machineWins(KeyId machineKey, std::string_view name, bool* wins) {
  *wins = false;
  if (machineKey == 0) return ERROR_SUCCESS;
  bool may = false;
  if (const LONG status = managedKeys().mayHold(machineKey, &may); status != ERROR_SUCCESS) {
    return status;
  }
  if (!may) return ERROR_SUCCESS;
  bool holds = false;
  return machineHolds(machineKey, name, &holds, wins);
}

// `base`'s path with `sub` below it, parts joined by single backslashes.
LONG composePath(const OpenKey& base, std::string_view sub, std::string* path,
                 unsigned* depth) {
  if (!sub.empty() && sub.front() == '\\') return ERROR_BAD_PATHNAME;
  const std::string& above = pathOf(base);
  path->reserve(above.size() + sub.size() + 1);
  path->assign(above);
  *depth = base.depth;
  // Doubled and trailing separators are passed over, as everywhere.
  for (size_t at = 0; at < sub.size();) {
    size_t end = sub.find('\\', at);
    if (end == std::string_view::npos) end = sub.size();
    if (end > at) {
      if (end - at > kMaxKeyNameBytes) return ERROR_INVALID_PARAMETER;
      if (!path->empty()) path->push_back('\\');
      path->append(sub.data() + at, end - at);
      ++*depth;
    }
    at = end + 1;
  }
  return ERROR_SUCCESS;
}

// Runs `body` on both layers' stores, the machine's as published, the
// user's as the key's calls see it: one consistent snapshot of each. The
// machine's is entered first, as everywhere a thread holds both.
template <class Body>
LONG readBoth(const OpenKey& key, Body body) {
  auto outer = [&](Store& machine) {
    auto inner = [&](Store& user) { return body(machine, user); };
    return readUser(key, inner);
  };
  return Hive::machine().read(outer);
}

// The enumeration mark of two layers: the index and folded name of the
// entry last given, valid while neither layer changed.
bool resumes(const EnumerationMark& mark, const Store& machine, const Store& user,
             DWORD index) {
  return mark.valid && mark.version == machine.version() && mark.upperVersion == user.version() &&
         index == mark.index + 1;
}
void remember(EnumerationMark* mark, const Store& machine, const Store& user, DWORD index,
              std::string_view folded) {
  mark->valid = folded.size() <= sizeof mark->folded;
  mark->version = machine.version();
  mark->upperVersion = user.version();
  mark->index = index;
  mark->size = mark->valid ? folded.size() : 0;
  if (mark->size > 0) std::memcpy(mark->folded, folded.data(), mark->size);
}

// Walks the union of two ordered listings to the index-th entry. `next`
// gives a layer's first entry after a folded name (its folded name copied
// out); `take` keeps the entry chosen, from the machine's layer or the
// user's, and whether both hold that name.
template <class Next, class Take>
LONG walkUnion(Store& machine, Store& user, KeyId m, KeyId u, DWORD index, EnumerationMark* mark,
               Next next, Take take) {
  std::string cursor;
  bool first = true;
  DWORD at = 0;
  if (resumes(*mark, machine, user, index)) {
    cursor.assign(mark->view());
    first = false;
    at = index;
  }
  std::string mFolded, uFolded;
  for (;; ++at) {
    bool mHas = false, uHas = false;
    LONG status = m != 0 ? next(machine, m, first, cursor, &mFolded) : ERROR_NO_MORE_ITEMS;
    if (status == ERROR_SUCCESS) mHas = true;
    else if (status != ERROR_NO_MORE_ITEMS) return status;
    status = u != 0 ? next(user, u, first, cursor, &uFolded) : ERROR_NO_MORE_ITEMS;
    if (status == ERROR_SUCCESS) uHas = true;
    else if (status != ERROR_NO_MORE_ITEMS) return status;
    if (!mHas && !uHas) return ERROR_NO_MORE_ITEMS;
    const int order = !mHas ? 1 : !uHas ? -1 : mFolded.compare(uFolded);
    const std::string& chosen = order <= 0 ? mFolded : uFolded;
    if (at == index) {
      remember(mark, machine, user, index, chosen);
      return take(order < 0 ? Layer::kMachine : Layer::kUser, order == 0);
    }
    cursor = chosen;
    first = false;
  }
}

}  // namespace

LONG layeredKeyIn(const OpenKey& key, Layer layer, KeyId* found) {
  const std::string& path = pathOf(key);
  return layer == Layer::kMachine ? findMachine(path, found) : findUser(key, path, found);
}

LONG layeredOpen(const OpenKey& base, std::string_view sub, bool create, OpenKey* opened,
                 bool* created) {
  auto path = std::make_shared<std::string>();
  unsigned depth = 0;
  LONG status = composePath(base, sub, path.get(), &depth);
  if (status != ERROR_SUCCESS) return status;
  Places places;
  // The places `base` knows are of another key; a transaction's view is
  // its own, and looked up again at every call.
  OpenKey asked{kRootKey, 0, 0, base.transaction};
  Seen seen = base.transaction != 0 ? Seen{0, 0} : seeNow();
  status = findBoth(asked, *path, &places);
  if (status == ERROR_KEY_DELETED) {
    seen = {0, 0};
    if (!create) return ERROR_FILE_NOT_FOUND;
    // Made in the user's layer, with every key on the way.
    auto make = [&](Store& store) {
      KeyId made = 0;
      unsigned madeDepth = 0;
      return makePath(store, kRootKey, 0, *path, &made, &madeDepth, created);
    };
    status = writeUser(base, make);
  }
  if (status != ERROR_SUCCESS) return status;
  *opened = OpenKey{kRootKey, 0, depth, base.transaction};
  opened->layered = true;
  opened->machineKey = places.machine;
  opened->userKey = places.user;
  opened->machineSeen = seen.machine;
  opened->userSeen = seen.user;
  if (!path->empty()) opened->path = std::move(path);
  return ERROR_SUCCESS;
}

LONG layeredQueryValue(const OpenKey& key, std::string_view name, ValueReport report) {
  Places places;
  LONG status = findBoth(key, pathOf(key), &places);
  if (status != ERROR_SUCCESS) return status;
  if (places.user != 0) {
    OwnedValue own;
    bool held = false;
    auto keep = [&](const StoredValue& value) {
      own.type = value.type;
      own.data.assign(value.data);
      held = true;
      return ERROR_SUCCESS;
    };
    auto query = [&](Store& store) {
      StoredValue value;
      const LONG s = store.findValue(places.user, name, &value);
      return s != ERROR_SUCCESS ? s : keep(value);
    };
    // Outside a transaction, what the process remembers of its layer.
    status = key.transaction != 0 ? readUser(key, query)
                                  : Hive::user().queryValue(places.user, name, keep);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND &&
        status != ERROR_KEY_DELETED) {
      return status;
    }
    if (held) {
      bool wins = false;
      if ((status = machineWins(places.machine, name, &wins)) != ERROR_SUCCESS) return status;
      if (!wins) return report(StoredValue{own.type, name, own.data});
    }
  }
  if (places.machine == 0) return ERROR_FILE_NOT_FOUND;
  status = Hive::machine().queryValue(places.machine, name, report);
  return status == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : status;
}

LONG layeredSetValue(const OpenKey& key, std::string_view name, DWORD type,
                     std::string_view data) {
  const std::string& path = pathOf(key);
  Places places;
  LONG status = findBoth(key, path, &places);
  if (status != ERROR_SUCCESS) return status;
  bool managed = false;
  if ((status = machineWins(places.machine, name, &managed)) != ERROR_SUCCESS) return status;
  if (managed) return ERROR_ACCESS_DENIED;
  auto set = [&](Store& store) {
    KeyId at = 0;
    unsigned depth = 0;
    bool created = false;
    const LONG s = makePath(store, kRootKey, 0, path, &at, &depth, &created);
    return s != ERROR_SUCCESS ? s : store.putValue(at, name, type, data);
  };
  return writeUser(key, set);
}

LONG layeredDeleteValue(const OpenKey& key, std::string_view name) {
  const std::string& path = pathOf(key);
  Places places;
  LONG status = findBoth(key, path, &places);
  if (status != ERROR_SUCCESS) return status;
  if (places.user != 0) {
    auto remove = [&](Store& store) {
      KeyId at = 0;
      LONG s = keyAt(store, path, &at);
      if (s != ERROR_SUCCESS) return s;
      return at != 0 ? store.deleteValue(at, name) : ERROR_FILE_NOT_FOUND;
    };
    status = writeUser(key, remove);
    if (status != ERROR_FILE_NOT_FOUND) return status;
  }
  bool holds = false, managed = false;
  if ((status = machineHolds(places.machine, name, &holds, &managed)) != ERROR_SUCCESS) {
    return status;
  }
  // The machine's value is the machine owner's to remove.
  return holds ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
}

LONG layeredDeleteKey(const OpenKey& base, std::string_view sub) {
  auto path = std::make_shared<std::string>();
  unsigned depth = 0;
  LONG status = composePath(base, sub, path.get(), &depth);
  if (status != ERROR_SUCCESS) return status;
  if (path->empty()) return ERROR_ACCESS_DENIED;
  Places places;
  status = findBoth(base, *path, &places);
  if (status == ERROR_KEY_DELETED) return ERROR_FILE_NOT_FOUND;
  if (status != ERROR_SUCCESS) return status;
  if (places.user == 0) return ERROR_ACCESS_DENIED;
  auto remove = [&](Store& store) {
    KeyId at = 0;
    const LONG s = keyAt(store, *path, &at);
    if (s != ERROR_SUCCESS) return s;
    return at != 0 ? store.deleteKey(at) : ERROR_FILE_NOT_FOUND;
  };
  return writeUser(base, remove);
}

LONG layeredSubkeyAt(const OpenKey& key, DWORD index, EnumerationMark* mark, std::string* name) {
  const std::string& path = pathOf(key);
  auto enumerate = [&](Store& machine, Store& user) {
    KeyId m = 0, u = 0;
    if (const LONG status = keysAt(machine, user, path, &m, &u); status != ERROR_SUCCESS) {
      return status;
    }
    std::string mName, uName;
    auto next = [&](Store& store, KeyId owner, bool first, const std::string& after,
                    std::string* folded) {
      std::string_view found, foldedView;
      const LONG s = store.nextSubkey(owner, first, after, &found, &foldedView);
      if (s != ERROR_SUCCESS) return s;
      folded->assign(foldedView);
      (&store == &machine ? mName : uName).assign(found);
      return ERROR_SUCCESS;
    };
    // A key both layers hold keeps the name the machine gave it first.
    auto take = [&](Layer from, bool inBoth) {
      *name = from == Layer::kMachine || inBoth ? mName : uName;
      return ERROR_SUCCESS;
    };
    return walkUnion(machine, user, m, u, index, mark, next, take);
  };
  return readBoth(key, enumerate);
}

LONG layeredValueAt(const OpenKey& key, DWORD index, EnumerationMark* mark, OwnedValue* value) {
  const std::string& path = pathOf(key);
  auto enumerate = [&](Store& machine, Store& user) {
    KeyId m = 0, u = 0;
    if (const LONG status = keysAt(machine, user, path, &m, &u); status != ERROR_SUCCESS) {
      return status;
    }
    OwnedValue mValue, uValue;
    auto next = [&](Store& store, KeyId owner, bool first, const std::string& after,
                    std::string* folded) {
      StoredValue found;
      std::string_view foldedView;
      const LONG s = store.nextValue(owner, first, after, &found, &foldedView);
      if (s != ERROR_SUCCESS) return s;
      folded->assign(foldedView);
      OwnedValue& copy = &store == &machine ? mValue : uValue;
      copy.type = found.type;
      copy.name.assign(found.name);
      copy.data.assign(found.data);
      return ERROR_SUCCESS;
    };
    auto take = [&](Layer from, bool inBoth) {
      if (inBoth) {
        bool managed = false;
        const LONG s = machine.isManaged(m, mValue.name, &managed);
        if (s != ERROR_SUCCESS) return s;
        from = managed ? Layer::kMachine : Layer::kUser;
      }
      *value = std::move(from == Layer::kMachine ? mValue : uValue);
      return ERROR_SUCCESS;
    };
    return walkUnion(machine, user, m, u, index, mark, next, take);
  };
  return readBoth(key, enumerate);
}

LONG layeredKeyLayers(const OpenKey& key, DWORD* layers) {
  Places places;
  const LONG status = findBoth(key, pathOf(key), &places);
  if (status != ERROR_SUCCESS) return status;
  *layers = (places.machine != 0 ? HIVE_LAYER_MACHINE : 0) | (places.user != 0 ? HIVE_LAYER_USER : 0);
  return ERROR_SUCCESS;
}

LONG layeredValueLayer(const OpenKey& key, std::string_view name, DWORD* layer) {
  Places places;
  LONG status = findBoth(key, pathOf(key), &places);
  if (status != ERROR_SUCCESS) return status;
  bool machineHas = false, managed = false;
  if ((status = machineHolds(places.machine, name, &machineHas, &managed)) != ERROR_SUCCESS) {
    return status;
  }
  if (managed) {
    *layer = HIVE_LAYER_MACHINE;
    return ERROR_SUCCESS;
  }
  bool userHas = false;
  if (places.user != 0) {
    auto look = [&](Store& store) {
      StoredValue value;
      const LONG s = store.findValue(places.user, name, &value);
      userHas = s == ERROR_SUCCESS;
      return s == ERROR_FILE_NOT_FOUND || s == ERROR_KEY_DELETED ? ERROR_SUCCESS : s;
    };
    if ((status = readUser(key, look)) != ERROR_SUCCESS) return status;
  }
  if (!userHas && !machineHas) return ERROR_FILE_NOT_FOUND;
  *layer = userHas ? HIVE_LAYER_USER : HIVE_LAYER_MACHINE;
  return ERROR_SUCCESS;
}

}  // namespace hive
