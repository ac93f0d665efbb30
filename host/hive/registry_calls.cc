// The registry calls, answered from the hive.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <new>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "change_watch.h"
#include "handles.h"
#include "hive_files.h"
#include "hive.h"
#include "entry_point.h"
#include "layered_keys.h"
#include "layers.h"
#include "registry_standin.h"
#include "store.h"

namespace hive {
namespace {

constexpr REGSAM kChangingRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
                                   KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                   WRITE_OWNER;
constexpr DWORD kVolatileOption = 0x1;

// Runs `body` where calls through `key` belong: in the key's transaction,
// or in a transaction of its own.
LONG readFor(const OpenKey& key, StoreBody body) {
  Hive& hive = Layers::own();
  return key.transaction != 0 ? hive.inTransaction(key.transaction, body) : hive.read(body);
}
LONG writeFor(const OpenKey& key, StoreBody body) {
  Hive& hive = Layers::own();
  return key.transaction != 0 ? hive.inTransaction(key.transaction, body) : hive.write(body);
}

// The calling thread's last error, for the calls that answer TRUE or FALSE.
thread_local DWORD lastError = ERROR_SUCCESS;
BOOL answer(LONG status) {
  lastError = static_cast<DWORD>(status);
  return status == ERROR_SUCCESS;
}

LONG resolveForOpen(const OpenKey& base, std::string_view path, KeyId* found,
                    unsigned* depth) {
  Hive& hive = Layers::own();
  if (base.transaction != 0) {
    // What a transaction sees is its own, and is never remembered.
    auto resolve = [&](Store& store) {
      return resolvePath(store, base.key, base.depth, path, found, depth);
    };
    return hive.inTransaction(base.transaction, resolve);
  }
  return hive.resolveKey(base.key, base.depth, path, found, depth);
}

// The rights that a generic access mask stands for, as the platform maps
// them for keys. MAXIMUM_ALLOWED is every right this process may have.
REGSAM keyRights(REGSAM access) {
  REGSAM rights = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                             MAXIMUM_ALLOWED);
  if ((access & (GENERIC_READ | GENERIC_EXECUTE)) != 0) rights |= KEY_READ;
  if ((access & GENERIC_WRITE) != 0) rights |= KEY_WRITE;
  if ((access & GENERIC_ALL) != 0) rights |= KEY_ALL_ACCESS;
  if ((access & MAXIMUM_ALLOWED) != 0) {
    rights |= Layers::own().checkWritable() == ERROR_SUCCESS ? KEY_ALL_ACCESS : KEY_READ;
  }
  return rights;
}

// Looks up `handle` and checks that it was opened with one of `rights`.
LONG openKeyWith(HKEY handle, REGSAM rights, OpenKey* key) {
  const LONG status = HandleTable::instance().lookup(handle, key);
  if (status != ERROR_SUCCESS) return status;
  return (key->access & rights) != 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Copies `name` and its terminator to a buffer of `capacity` bytes.
LONG copyName(std::string_view name, char* out, DWORD capacity) {
  if (name.size() >= capacity) return ERROR_MORE_DATA;
  if (!name.empty()) std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  return ERROR_SUCCESS;
}

// Reports a value's type and data the way both query and enumeration do.
// `type` and `dataSize` may point at one variable: the capacity is read
// first, and the size written last, as the platform does.
LONG reportValue(const StoredValue& value, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  const DWORD capacity = dataSize != nullptr ? *dataSize : 0;
  if (type != nullptr) *type = value.type;
  if (dataSize == nullptr) return ERROR_SUCCESS;
  const DWORD size = static_cast<DWORD>(value.data.size());
  if (data != nullptr) {
    if (size > capacity) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(data, value.data.data(), size);
  }
  *dataSize = size;
  return ERROR_SUCCESS;
}

// Both enumerations of subkeys, without one exported call making another.
LONG enumerateSubkey(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPSTR keyClass,
                     LPDWORD classLength, void* lastWriteTime) {
  return guarded([&] {
    if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
    OpenKey open;
    const LONG status = openKeyWith(key, KEY_ENUMERATE_SUB_KEYS, &open);
    if (status != ERROR_SUCCESS) return status;
    EnumerationMark mark;
    HandleTable::instance().mark(key, Listing::kSubkeys, &mark);
    auto enumerate = [&](Store& store) {
      LONG s = store.checkKey(open.key);
      std::string_view found;
      if (s == ERROR_SUCCESS) s = store.subkeyAt(open.key, index, &mark, &found);
      if (s == ERROR_SUCCESS) s = copyName(found, name, *nameLength);
      if (s == ERROR_SUCCESS) *nameLength = static_cast<DWORD>(found.size());
      return s;
    };
    LONG result;
    if (open.layered) {
      std::string found;
      result = layeredSubkeyAt(open, index, &mark, &found);
      if (result == ERROR_SUCCESS) result = copyName(found, name, *nameLength);
      if (result == ERROR_SUCCESS) *nameLength = static_cast<DWORD>(found.size());
    } else {
      result = readFor(open, enumerate);
    }
    HandleTable::instance().setMark(key, Listing::kSubkeys, mark);
    if (result == ERROR_SUCCESS) {
      // Keys carry no class and no time of last change.
      if (keyClass != nullptr && classLength != nullptr && *classLength > 0) *keyClass = '\0';
      if (classLength != nullptr) *classLength = 0;
      if (lastWriteTime != nullptr) std::memset(lastWriteTime, 0, 8);
    }
    return result;
  });
}

// Opens `subKey` below `key`; the handle belongs to `transaction` (0: none).
LONG openKey(HKEY key, LPCSTR subKey, REGSAM access, PHKEY result, uint64_t transaction) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  OpenKey base;
  LONG status = HandleTable::instance().lookup(key, &base);
  if (status != ERROR_SUCCESS) return status;
  base.transaction = transaction;
  OpenKey opened;
  if (base.layered) {
    bool created = false;
    status = layeredOpen(base, text(subKey), false, &opened, &created);
  } else {
    KeyId found;
    unsigned depth;
    status = resolveForOpen(base, text(subKey), &found, &depth);
    opened = OpenKey{found, 0, depth, transaction};
  }
  if (status != ERROR_SUCCESS) return status;
  opened.access = keyRights(access);
  if (transaction == 0 && (opened.access & kChangingRights) != 0 &&
      (status = Layers::own().checkWritable()) != ERROR_SUCCESS) {
    return status;
  }
  return HandleTable::instance().insert(std::move(opened), result);
}

LONG createKey(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result,
               LPDWORD disposition, uint64_t transaction) {
  if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if ((options & kVolatileOption) != 0) return ERROR_NOT_SUPPORTED;
  if (options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  LONG status = HandleTable::instance().lookup(key, &base);
  if (status != ERROR_SUCCESS) return status;
  base.transaction = transaction;
  if (transaction == 0 && (status = Layers::own().checkWritable()) != ERROR_SUCCESS) {
    return status;
  }
  // Most creates find the key there already: that needs no write.
  OpenKey opened;
  bool created = false;
  if (base.layered) {
    status = layeredOpen(base, subKey, true, &opened, &created);
  } else {
    KeyId found;
    unsigned depth;
    status = resolveForOpen(base, subKey, &found, &depth);
    if (status == ERROR_FILE_NOT_FOUND) {
      auto make = [&](Store& store) {
        return makePath(store, base.key, base.depth, subKey, &found, &depth, &created);
      };
      status = writeFor(base, make);
    }
    opened = OpenKey{found, 0, depth, transaction};
  }
  if (status != ERROR_SUCCESS) return status;
  opened.access = keyRights(access);
  status = HandleTable::instance().insert(std::move(opened), result);
  if (status != ERROR_SUCCESS) return status;
  if (disposition != nullptr) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return ERROR_SUCCESS;
}

LONG deleteKey(HKEY key, LPCSTR subKey, uint64_t transaction) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  // As on the platform, the rights of `key` do not matter: a key may be
  // deleted by whoever may change the hive.
  OpenKey base;
  LONG status = HandleTable::instance().lookup(key, &base);
  if (status != ERROR_SUCCESS) return status;
  // As the platform documents: a subkey is deleted in a transaction only
  // through the transacted call, whatever handle it is named from.
  base.transaction = transaction;
  if (base.transaction == 0 && (status = Layers::own().checkWritable()) != ERROR_SUCCESS) {
    return status;
  }
  if (base.layered) return layeredDeleteKey(base, subKey);
  auto remove = [&](Store& store) {
    KeyId target;
    unsigned depth;
    const LONG s = resolvePath(store, base.key, base.depth, subKey, &target, &depth);
    return s != ERROR_SUCCESS ? s : store.deleteKey(target);
  };
  return writeFor(base, remove);
}

// Whether `changed`, keys of `hive`, is `watched` or, when `subtree`, lies
// below it.
LONG concerns(Hive& hive, const std::vector<KeyId>& changed, KeyId watched, bool subtree,
              bool* yes) {
  *yes = false;
  for (const KeyId key : changed) {
    if (key == watched) {
      *yes = true;
      return ERROR_SUCCESS;
    }
  }
  if (!subtree) return ERROR_SUCCESS;
  auto climb = [&](Store& store) {
    for (const KeyId key : changed) {
      KeyId at = key;
      for (unsigned level = 0; level <= kMaxKeyDepth && at != kRootKey && !*yes; ++level) {
        // A key gone since: its parent's change was recorded as well.
        if (store.parentOf(at, &at) != ERROR_SUCCESS) break;
        *yes = at == watched;
      }
      if (*yes) break;
    }
    return ERROR_SUCCESS;
  };
  return hive.read(climb);
}

// Watches the directory of a layer that may not be there yet: until it is,
// the nearest directory above it, whose change may be its making.
LONG watchLayer(Hive& hive, uint64_t* wakeups) {
  std::string directory = hive.directory();
  struct stat st;
  while (lstat(directory.c_str(), &st) != 0 && directory.size() > 1) {
    const size_t slash = directory.find_last_of('/');
    directory.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
  }
  return ChangeWatch::instance().watch(directory, wakeups);
}

// A wait's registration with the handle it waits on, for the whole wait.
class CloseRegistration {
 public:
  CloseRegistration() = default;
  CloseRegistration(const CloseRegistration&) = delete;
  CloseRegistration& operator=(const CloseRegistration&) = delete;
  ~CloseRegistration() {
    if (handle_ != nullptr) HandleTable::instance().forgetClose(handle_, &watch_);
  }
  LONG start(HKEY handle) {
    const LONG status = HandleTable::instance().watchClose(handle, &watch_);
    if (status == ERROR_SUCCESS) handle_ = handle;
    return status;
  }
  const std::atomic<bool>& closed() const { return watch_.closed; }

 private:
  HKEY handle_ = nullptr;
  CloseWatch watch_;
};

// Waits as the platform's registry does: a subkey added or removed is a
// change of names of its parent; a value set or removed, a change of the
// last-set time of its key; each reaches the waiters on that key, and with
// `subtree` the waiters on every key above it. Attributes and security
// never change here. A commit too large to tell apart wakes every waiter.
// Another thread closing `handle` ends the wait, which then succeeds, as
// the platform's does.
LONG waitForChange(HKEY handle, const OpenKey& open, bool subtree, DWORD filter) {
  const unsigned wanted = filter & (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET);
  ChangeWatch& watch = ChangeWatch::instance();
  CloseRegistration registration;
  LONG status = registration.start(handle);
  if (status != ERROR_SUCCESS) return status;
  // The layers whose changes concern the key, and the generation of each
  // last seen: the key's own hive, or both layers.
  struct Watched {
    Hive* hive;
    Layer layer;
    uint64_t seen = 0;
    KeyId key = 0;  // where the key was in this layer when last looked for
  };
  Watched layers[2] = {{&Layers::own(), Layers::own().layer()}, {&Hive::user(), Layer::kUser}};
  if (open.layered) layers[0] = {&Hive::machine(), Layer::kMachine};
  const size_t count = open.layered ? 2 : 1;
  uint64_t wakeups = 0;
  auto watchAll = [&] {
    LONG s = ERROR_SUCCESS;
    for (size_t i = 0; i < count && s == ERROR_SUCCESS; ++i) {
      s = open.layered ? watchLayer(*layers[i].hive, &wakeups)
                       : watch.watch(layers[i].hive->directory(), &wakeups);
    }
    return s;
  };
  if ((status = watchAll()) != ERROR_SUCCESS) return status;
  // The generations are read after the watches are in place and before the
  // key is looked at, so no change after either is missed.
  for (size_t i = 0; i < count; ++i) layers[i].seen = layers[i].hive->changeCount();
  if (open.layered) {
    status = layeredKeyIn(open, Layer::kMachine, &layers[0].key);
    if (status == ERROR_SUCCESS) status = layeredKeyIn(open, Layer::kUser, &layers[1].key);
    if (status == ERROR_SUCCESS && layers[0].key == 0 && layers[1].key == 0) {
      status = ERROR_KEY_DELETED;
    }
    if (status != ERROR_SUCCESS) return status;
  } else {
    Hive& hive = *layers[0].hive;
    auto exists = [&](Store& store) { return store.checkKey(open.key); };
    if ((status = hive.read(exists)) != ERROR_SUCCESS) return status;
    if (layers[0].seen == 0 && (layers[0].seen = hive.changeCount()) == 0) {
      return ERROR_NOT_SUPPORTED;
    }
  }
  std::vector<KeyId> changed;
  for (;;) {
    wakeups = watch.waitPast(wakeups, registration.closed());
    if (registration.closed().load(std::memory_order_acquire)) return ERROR_SUCCESS;
    if ((status = watchAll()) != ERROR_SUCCESS) return status;
    bool anyChange = false;
    for (size_t i = 0; i < count; ++i) {
      Watched& layer = layers[i];
      const uint64_t now = layer.hive->changeCount();
      if (now == layer.seen) continue;
      anyChange = true;
      changed.clear();
      // A layer seen for the first time tells nothing of what it holds.
      const bool known = layer.seen != 0 &&
                         layer.hive->changesSince(layer.seen, now, [&](const ChangeEvent& event) {
                           if ((event.kinds & wanted) != 0) changed.push_back(event.key);
                         });
      layer.seen = now;
      if (!known) return ERROR_SUCCESS;
      if (!open.layered) layer.key = open.key;
      // Over two layers, the key may have come to a layer, or gone from it
      // (then what the machine holds shows through): its place before and
      // after the change both count. A layer that holds it in neither
      // changed nothing of it.
      const KeyId before = layer.key;
      if (open.layered && (status = layeredKeyIn(open, layer.layer, &layer.key)) != ERROR_SUCCESS) {
        return status;
      }
      for (const KeyId key : {before, layer.key}) {
        if (key == 0) continue;
        bool concerned = false;
        if ((status = concerns(*layer.hive, changed, key, subtree, &concerned)) != ERROR_SUCCESS) {
          return status;
        }
        if (concerned) return ERROR_SUCCESS;
        if (before == layer.key) break;
      }
    }
    if (anyChange) continue;
    // A change log replaced under this process tells nothing more.
    for (size_t i = 0; i < count; ++i) {
      if (layers[i].hive->followReplacedChangeLog()) return ERROR_SUCCESS;
    }
  }
}

}  // namespace
}  // namespace hive

using namespace hive;

extern "C" {

HIVE_API LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access,
                            PHKEY result) {
  return guarded([&] { return openKey(key, subKey, access, result, 0); });
}

HIVE_API LONG RegOpenKeyTransactedA(HKEY key, LPCSTR subKey, DWORD, REGSAM access,
                                    PHKEY result, HANDLE transaction, void*) {
  return guarded([&] {
    const uint64_t id = transactionId(transaction);
    return id != 0 ? openKey(key, subKey, access, result, id) : ERROR_INVALID_HANDLE;
  });
}

HIVE_API LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR,
                              DWORD options, REGSAM access,
                              LPSECURITY_ATTRIBUTES, PHKEY result,
                              LPDWORD disposition) {
  return guarded([&] { return createKey(key, subKey, options, access, result, disposition, 0); });
}

HIVE_API LONG RegCreateKeyTransactedA(HKEY key, LPCSTR subKey, DWORD, LPSTR,
                                      DWORD options, REGSAM access,
                                      LPSECURITY_ATTRIBUTES, PHKEY result,
                                      LPDWORD disposition, HANDLE transaction, void*) {
  return guarded([&] {
    const uint64_t id = transactionId(transaction);
    return id != 0 ? createKey(key, subKey, options, access, result, disposition, id)
                   : ERROR_INVALID_HANDLE;
  });
}

HIVE_API LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved,
                               LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  return guarded([&] {
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    const LONG status = openKeyWith(key, KEY_QUERY_VALUE, &open);
    if (status != ERROR_SUCCESS) return status;
    const std::string_view name = text(valueName);
    auto report = [&](const StoredValue& value) { return reportValue(value, type, data, dataSize); };
    LONG result;
    if (open.layered) {
      result = layeredQueryValue(open, name, report);
    } else if (open.transaction == 0) {
      result = Layers::own().queryValue(open.key, name, report);
    } else {
      auto query = [&](Store& store) {
        StoredValue value;
        LONG s = store.findValue(open.key, name, &value);
        // A value found proves its key is there: values go with their key.
        if (s == ERROR_FILE_NOT_FOUND && (s = store.checkKey(open.key)) == ERROR_SUCCESS) {
          return ERROR_FILE_NOT_FOUND;
        }
        return s != ERROR_SUCCESS ? s : report(value);
      };
      result = Layers::own().inTransaction(open.transaction, query);
    }
    if (result == ERROR_FILE_NOT_FOUND) {
      // As the platform answers: no type, and no size when none was asked
      // to be copied.
      if (type != nullptr) *type = REG_NONE;
      if (data == nullptr && dataSize != nullptr) *dataSize = 0;
    }
    return result;
  });
}

HIVE_API LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type,
                             const BYTE* data, DWORD dataSize) {
  return guarded([&] {
    OpenKey open;
    const LONG status = openKeyWith(key, KEY_SET_VALUE, &open);
    if (status != ERROR_SUCCESS) return status;
    const std::string_view name = text(valueName);
    if (name.size() > kMaxValueNameBytes) return ERROR_INVALID_PARAMETER;
    if (data == nullptr && dataSize > 0) return ERROR_NOACCESS;
    const std::string_view bytes(reinterpret_cast<const char*>(data), data ? dataSize : 0);
    if (open.layered) return layeredSetValue(open, name, type, bytes);
    auto set = [&](Store& store) {
      const LONG s = store.checkKey(open.key);
      return s != ERROR_SUCCESS ? s : store.putValue(open.key, name, type, bytes);
    };
    return writeFor(open, set);
  });
}

HIVE_API LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
  return guarded([&] {
    OpenKey open;
    const LONG status = openKeyWith(key, KEY_SET_VALUE, &open);
    if (status != ERROR_SUCCESS) return status;
    const std::string_view name = text(valueName);
    if (open.layered) {
      return name.size() > kMaxValueNameBytes ? ERROR_FILE_NOT_FOUND
                                              : layeredDeleteValue(open, name);
    }
    auto remove = [&](Store& store) {
      const LONG s = store.checkKey(open.key);
      if (s != ERROR_SUCCESS) return s;
      if (name.size() > kMaxValueNameBytes) return ERROR_FILE_NOT_FOUND;
      return store.deleteValue(open.key, name);
    };
    return writeFor(open, remove);
  });
}

HIVE_API LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name,
                            LPDWORD nameLength, LPDWORD, LPSTR keyClass,
                            LPDWORD classLength, void* lastWriteTime) {
  return enumerateSubkey(key, index, name, nameLength, keyClass, classLength, lastWriteTime);
}

HIVE_API LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
  DWORD length = nameSize;
  return enumerateSubkey(key, index, name, &length, nullptr, nullptr, nullptr);
}

HIVE_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName,
                            LPDWORD valueNameLength, LPDWORD reserved,
                            LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  return guarded([&] {
    if (valueName == nullptr || valueNameLength == nullptr || reserved != nullptr ||
        (data != nullptr && dataSize == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    const LONG status = openKeyWith(key, KEY_QUERY_VALUE, &open);
    if (status != ERROR_SUCCESS) return status;
    EnumerationMark mark;
    HandleTable::instance().mark(key, Listing::kValues, &mark);
    auto give = [&](const StoredValue& value) {
      if (value.name.size() >= *valueNameLength) {
        // The name does not fit: the platform still tells the type and the
        // size of the data, and writes neither name nor data.
        if (type != nullptr) *type = value.type;
        if (dataSize != nullptr) *dataSize = static_cast<DWORD>(value.data.size());
        return ERROR_MORE_DATA;
      }
      // Data that do not fit leave the name unwritten too.
      if (const LONG s = reportValue(value, type, data, dataSize); s != ERROR_SUCCESS) return s;
      copyName(value.name, valueName, *valueNameLength);
      *valueNameLength = static_cast<DWORD>(value.name.size());
      return ERROR_SUCCESS;
    };
    auto enumerate = [&](Store& store) {
      LONG s = store.checkKey(open.key);
      StoredValue value;
      if (s == ERROR_SUCCESS) s = store.valueAt(open.key, index, &mark, &value);
      return s != ERROR_SUCCESS ? s : give(value);
    };
    LONG result;
    if (open.layered) {
      OwnedValue value;
      result = layeredValueAt(open, index, &mark, &value);
      if (result == ERROR_SUCCESS) result = give(StoredValue{value.type, value.name, value.data});
    } else {
      result = readFor(open, enumerate);
    }
    HandleTable::instance().setMark(key, Listing::kValues, mark);
    return result;
  });
}

HIVE_API LONG RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                               LPDWORD subKeys, LPDWORD maxSubKeyLength,
                               LPDWORD maxClassLength, LPDWORD values,
                               LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                               LPDWORD securityDescriptorSize, void* lastWriteTime) {
  return guarded([&] {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    OpenKey open;
    LONG status = openKeyWith(key, KEY_QUERY_VALUE, &open);
    if (status != ERROR_SUCCESS) return status;
    // Counted as enumeration counts: over both layers, each name once.
    DWORD keyCount = 0, longestKey = 0, valueCount = 0, longestName = 0, largest = 0;
    if (open.layered) {
      EnumerationMark mark;
      std::string name;
      while ((status = layeredSubkeyAt(open, keyCount, &mark, &name)) == ERROR_SUCCESS) {
        ++keyCount;
        longestKey = std::max(longestKey, static_cast<DWORD>(name.size()));
      }
      mark = EnumerationMark{};
      OwnedValue value;
      if (status == ERROR_NO_MORE_ITEMS) {
        while ((status = layeredValueAt(open, valueCount, &mark, &value)) == ERROR_SUCCESS) {
          ++valueCount;
          longestName = std::max(longestName, static_cast<DWORD>(value.name.size()));
          largest = std::max(largest, static_cast<DWORD>(value.data.size()));
        }
      }
    } else {
      auto count = [&](Store& store) {
        keyCount = longestKey = valueCount = longestName = largest = 0;
        LONG s = store.checkKey(open.key);
        std::string after;
        std::string_view name, folded;
        while (s == ERROR_SUCCESS &&
               (s = store.nextSubkey(open.key, keyCount == 0, after, &name, &folded)) ==
                   ERROR_SUCCESS) {
          ++keyCount;
          longestKey = std::max(longestKey, static_cast<DWORD>(name.size()));
          after.assign(folded);
        }
        if (s != ERROR_NO_MORE_ITEMS) return s;
        StoredValue value;
        s = ERROR_SUCCESS;
        while (s == ERROR_SUCCESS &&
               (s = store.nextValue(open.key, valueCount == 0, after, &value, &folded)) ==
                   ERROR_SUCCESS) {
          ++valueCount;
          longestName = std::max(longestName, static_cast<DWORD>(value.name.size()));
          largest = std::max(largest, static_cast<DWORD>(value.data.size()));
          after.assign(folded);
        }
        return s;
      };
      status = readFor(open, count);
    }
    if (status != ERROR_NO_MORE_ITEMS) return status;
    if (keyClass != nullptr && classLength != nullptr && *classLength > 0) *keyClass = '\0';
    if (classLength != nullptr) *classLength = 0;
    if (subKeys != nullptr) *subKeys = keyCount;
    if (maxSubKeyLength != nullptr) *maxSubKeyLength = longestKey;
    if (maxClassLength != nullptr) *maxClassLength = 0;
    if (values != nullptr) *values = valueCount;
    if (maxValueNameLength != nullptr) *maxValueNameLength = longestName;
    if (maxValueLength != nullptr) *maxValueLength = largest;
    if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
    if (lastWriteTime != nullptr) std::memset(lastWriteTime, 0, 8);
    return ERROR_SUCCESS;
  });
}

HIVE_API LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  return guarded([&] { return deleteKey(key, subKey, 0); });
}

HIVE_API LONG RegDeleteKeyTransactedA(HKEY key, LPCSTR subKey, REGSAM, DWORD,
                                      HANDLE transaction, void*) {
  return guarded([&] {
    const uint64_t id = transactionId(transaction);
    return id != 0 ? deleteKey(key, subKey, id) : ERROR_INVALID_HANDLE;
  });
}

HIVE_API LONG RegCloseKey(HKEY key) {
  return guarded([&] { return HandleTable::instance().remove(key); });
}

HIVE_API LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE,
                                      BOOL asynchronous) {
  return guarded([&] {
    constexpr DWORD kFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                               REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY |
                               REG_NOTIFY_THREAD_AGNOSTIC;
    if (asynchronous) return ERROR_NOT_SUPPORTED;
    if ((filter & ~kFilters) != 0 || (filter & ~REG_NOTIFY_THREAD_AGNOSTIC) == 0) {
      return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    LONG status = openKeyWith(key, KEY_NOTIFY, &open);
    if (status != ERROR_SUCCESS) return status;
    if (open.transaction != 0) return ERROR_NOT_SUPPORTED;
    return waitForChange(key, open, watchSubtree != 0, filter);
  });
}

HIVE_API HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES, void*, DWORD, DWORD, DWORD, DWORD,
                                  wchar_t*) {
  uint64_t id = 0;
  const LONG status = guarded([&] { return Layers::own().beginTransaction(&id); });
  return answer(status) ? transactionHandle(id) : INVALID_HANDLE_VALUE;
}

HIVE_API BOOL CommitTransaction(HANDLE transaction) {
  const uint64_t id = transactionId(transaction);
  return answer(id == 0 ? ERROR_INVALID_HANDLE
                        : guarded([&] { return Layers::own().commitTransaction(id); }));
}

HIVE_API BOOL RollbackTransaction(HANDLE transaction) {
  const uint64_t id = transactionId(transaction);
  return answer(id == 0 ? ERROR_INVALID_HANDLE
                        : guarded([&] { return Layers::own().rollbackTransaction(id); }));
}

HIVE_API BOOL CloseHandle(HANDLE handle) {
  const uint64_t id = transactionId(handle);
  return answer(id == 0 ? ERROR_INVALID_HANDLE
                        : guarded([&] { return Layers::own().closeTransaction(id); }));
}

HIVE_API DWORD GetLastError(void) { return lastError; }

HIVE_API LONG hiveProblem(BOOL forWriting, char* directory, size_t directorySize, char* reason,
                          size_t reasonSize) {
  // A change goes to this process's own layer; what it reads comes from
  // the machine's hive, whatever the user's layer holds over it.
  const std::string where =
      forWriting ? hive::Layers::own().directory() : hive::Hive::machine().directory();
  hive::copyCut(where, directory, directorySize);
  auto problem = [&](LONG status, const std::string& why) {
    hive::copyCut(why, reason, reasonSize);
    return status;
  };
  // A user's layer is read by its user alone, whatever else is wrong with
  // it: that is said first, as the advice for a machine's hive (make the
  // way root's) does not fit a home.
  struct stat layer;
  if (forWriting && hive::Layers::own().layer() == hive::Layer::kUser &&
      lstat(where.c_str(), &layer) == 0 && layer.st_uid != geteuid()) {
    return problem(ERROR_ACCESS_DENIED,
                   "is refused: it belongs to user " + std::to_string(layer.st_uid) +
                       ", and a user's layer is read and changed by that user alone; remove "
                       "it, or set XDG_DATA_HOME to a directory of your own");
  }
  hive::HiveState state;
  const LONG status = hive::inspectHive(where, &state);
  if (status == ERROR_ACCESS_DENIED) {
    return problem(ERROR_ACCESS_DENIED, hive::whyHiveIsRefused(where));
  }
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return problem(status, "cannot be read (error " + std::to_string(status) + ")");
  }
  if (status == ERROR_FILE_NOT_FOUND || !state.exists || (!state.published && !state.legacy)) {
    if (!forWriting) return problem(ERROR_SUCCESS, "");
    const std::string why = hive::whyHiveCannotBeMade(where);
    return why.empty() ? problem(ERROR_SUCCESS, "") : problem(ERROR_FILE_NOT_FOUND, why);
  }
  HKEY key = nullptr;
  const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key);
  if (opened == ERROR_SUCCESS) RegCloseKey(key);
  if (opened == ERROR_BADDB || opened == ERROR_REGISTRY_CORRUPT) {
    if (state.legacy && !state.published && !state.owner) {
      return problem(ERROR_BADDB,
                     "has the layout of an older version; any write by its owner, or any "
                     "command its owner runs, moves it to this version's");
    }
    return problem(ERROR_BADDB, "is damaged: it is not a settings database that can be read");
  }
  if (forWriting && !state.owner) {
    return problem(ERROR_WRITE_PROTECT, hive::whoMayWriteHive(where));
  }
  return problem(ERROR_SUCCESS, "");
}

}  // extern "C"
