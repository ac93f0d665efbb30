// The calls of hive_fleet.h, answered from the hive.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "entry_point.h"
#include "handles.h"
#include "hive.h"
#include "hive_fleet.h"
#include "managed_values.h"

namespace hive {
namespace {

// Runs `change` on the managed values of the transaction `handle` names.
template <class Change>
LONG changeManaged(HANDLE handle, Change change) {
  // guarded turns any exception from the change into an error code. A handle that decodes to no
  // transaction (id 0) is refused before the hive is touched, so a null handle is refused here
  // too: changes need a transaction.
  return guarded([&] {
    const uint64_t id = transactionId(handle);
    if (id == 0) return ERROR_INVALID_HANDLE;
    auto body = [&](Store& store) {
      ManagedValues managed(store);
      const LONG status = managed.prepare();
      // Each change runs only after prepare succeeds; a failure there is returned and `change`
      // never runs.
      return status != ERROR_SUCCESS ? status : change(managed);
    };
    return Hive::machine().inTransaction(id, body);
  });
}

// Runs `body` inside the transaction `handle` names, or on the published
// hive when it is null.
LONG readManaged(HANDLE handle, StoreBody body) {
  // A null handle reads the published hive. Any other handle must be a transaction handle:
  // transactionId gives 0 when the low four bits are not 0x7, and such a handle gets
  // ERROR_INVALID_HANDLE.
  if (handle == nullptr) return Hive::machine().read(body);
  const uint64_t id = transactionId(handle);
  return id != 0 ? Hive::machine().inTransaction(id, body) : ERROR_INVALID_HANDLE;
}

}  // namespace
}  // namespace hive

using hive::text;

extern "C" {

HIVE_API LONG hiveFleetSet(HANDLE transaction, LPCSTR keyPath, LPCSTR valueName, LPCSTR scope,
                           DWORD type, const BYTE* data, DWORD dataSize) {
  // Null data with a nonzero size is refused. Null data with size 0 becomes an empty value, since
  // the view's length is forced to 0.
  if (data == nullptr && dataSize > 0) return ERROR_NOACCESS;
  const std::string_view bytes(reinterpret_cast<const char*>(data), data ? dataSize : 0);
  return hive::changeManaged(transaction, [&](hive::ManagedValues& managed) {
    return managed.set(text(keyPath), text(valueName), text(scope), type, bytes);
  });
}

HIVE_API LONG hiveFleetRelease(HANDLE transaction, LPCSTR keyPath, LPCSTR valueName) {
  return hive::changeManaged(transaction, [&](hive::ManagedValues& managed) {
    return managed.release(text(keyPath), text(valueName));
  });
}

HIVE_API LONG hiveFleetStartSweep(HANDLE transaction) {
  return hive::changeManaged(transaction,
                             [](hive::ManagedValues& managed) { return managed.startSweep(); });
}

HIVE_API LONG hiveFleetEndSweep(HANDLE transaction) {
  return hive::changeManaged(transaction,
                             [](hive::ManagedValues& managed) { return managed.endSweep(); });
}

HIVE_API LONG hiveFleetSetRevision(HANDLE transaction, uint64_t revision) {
  return hive::changeManaged(
      transaction, [&](hive::ManagedValues& managed) { return managed.setRevision(revision); });
}

HIVE_API LONG hiveFleetSetSource(HANDLE transaction, LPCSTR source) {
  // A null source is refused rather than set as empty, unlike the null names of hiveFleetSet,
  // which text() turns into empty strings.
  if (source == nullptr) return ERROR_INVALID_PARAMETER;
  return hive::changeManaged(
      transaction, [&](hive::ManagedValues& managed) { return managed.setSource(source); });
}

HIVE_API LONG hiveFleetSource(HANDLE transaction, char* source, size_t sourceSize) {
  // The buffer is required here. The result is copied only on success, cut to sourceSize - 1 bytes
  // and terminated: with sourceSize 4, a found "abcdef" arrives as "abc".
  if (source == nullptr || sourceSize == 0) return ERROR_INVALID_PARAMETER;
  return hive::guarded([&] {
    std::string found;
    auto body = [&](hive::Store& store) { return hive::fleetSource(store, &found); };
    const LONG status = hive::readManaged(transaction, body);
    if (status == ERROR_SUCCESS) hive::copyCut(found, source, sourceSize);
    return status;
  });
}

HIVE_API LONG hiveFleetRevision(HANDLE transaction, uint64_t* revision) {
  if (revision == nullptr) return ERROR_INVALID_PARAMETER;
  return hive::guarded([&] {
    auto body = [&](hive::Store& store) { return hive::fleetRevision(store, revision); };
    return hive::readManaged(transaction, body);
  });
}

HIVE_API LONG hiveFleetDrift(HANDLE transaction, size_t* count, char* first, size_t firstSize) {
  // Only `count` is required. With a null or zero-sized `first`, copyCut writes nothing and the
  // count still arrives.
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  return hive::guarded([&] {
    std::string found;
    auto body = [&](hive::Store& store) { return hive::findDrift(store, count, &found); };
    // Outside a transaction, the owner's live store, read without the
    // writer lock: the published state shows only what the agent committed.
    const LONG status = transaction == nullptr ? hive::Hive::machine().readLive(body)
                                               : hive::readManaged(transaction, body);
    if (status == ERROR_SUCCESS) hive::copyCut(found, first, firstSize);
    return status;
  });
}

HIVE_API LONG hiveFleetScope(HANDLE transaction, LPCSTR keyPath, LPCSTR valueName, char* scope,
                             size_t scopeSize) {
  // Nothing is checked up front: a null scope buffer just receives nothing, and null key or value
  // names are read as empty.
  return hive::guarded([&] {
    std::string found;
    auto body = [&](hive::Store& store) {
      return hive::managedScope(store, text(keyPath), text(valueName), &found);
    };
    const LONG status = hive::readManaged(transaction, body);
    if (status == ERROR_SUCCESS) hive::copyCut(found, scope, scopeSize);
    return status;
  });
}

HIVE_API LONG hiveFleetScopesOfKey(HANDLE transaction, LPCSTR keyPath, HiveFleetScopeEach each,
                                   void* context) {
  if (each == nullptr) return ERROR_INVALID_PARAMETER;
  return hive::guarded([&] {
    // Each pair is a value name and its scope, gathered inside the read so the callback can run
    // after the read returns.
    std::vector<std::pair<std::string, std::string>> found;
    auto body = [&](hive::Store& store) {
      return hive::managedScopesOfKey(store, text(keyPath), &found);
    };
    const LONG status = hive::readManaged(transaction, body);
    // Called back outside the read: the caller may ask the hive again.
    if (status == ERROR_SUCCESS) {
      // The callback runs once per found pair, in the order the read produced them. It runs only
      // when the read succeeded, so a failed read calls it never.
      for (const auto& [name, scope] : found) each(context, name.c_str(), scope.c_str());
    }
    return status;
  });
}

}  // extern "C"
