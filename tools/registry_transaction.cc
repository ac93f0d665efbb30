/*
 * Runs registry key calls inside a registry transaction where the platform offers one, and as
 * plain calls otherwise. The six transacted entry points are resolved once into a shared table.
 * begin opens a transaction and checks that the registry honours it; after that, create, open and
 * removeKey go through it, and commit ends it. Without a successful begin, or after commit, those
 * three methods use the ordinary calls, and a transaction still open at destruction is rolled
 * back.
 */
#include "registry_transaction.h"

#if !defined(_WIN32)
#define WINAPI
#endif

namespace morvix::tool {
namespace {

// The transacted calls, as this platform provides them.
struct TransactedCalls {
  HANDLE(WINAPI* createTransaction)(LPSECURITY_ATTRIBUTES, void*, DWORD, DWORD, DWORD, DWORD,
                                    wchar_t*) = nullptr;
  BOOL(WINAPI* commitTransaction)(HANDLE) = nullptr;
  BOOL(WINAPI* rollbackTransaction)(HANDLE) = nullptr;
  LONG(WINAPI* createKey)(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY,
                          LPDWORD, HANDLE, void*) = nullptr;
  LONG(WINAPI* openKey)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY, HANDLE, void*) = nullptr;
  LONG(WINAPI* deleteKey)(HKEY, LPCSTR, REGSAM, DWORD, HANDLE, void*) = nullptr;
  // begin needs all six calls: if any one is missing, there is no transaction and begin returns
  // kNotImplemented.
  bool complete() const {
    return createTransaction && commitTransaction && rollbackTransaction && createKey && openKey &&
           deleteKey;
  }
};

#if defined(_WIN32)
// A module that was not found leaves the pointer null, which complete then catches.
template <class Function>
void load(HMODULE module, const char* name, Function* function) {
  *function = module != nullptr
                  ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                  : nullptr;
}

const TransactedCalls& transactedCalls() {
  // Resolved once, on first use. ktmw32 is loaded here, while advapi32 is only looked up among the
  // modules already loaded.
  static const TransactedCalls calls = [] {
    TransactedCalls c;
    const HMODULE ktm = LoadLibraryA("ktmw32.dll");
    const HMODULE advapi = GetModuleHandleA("advapi32.dll");
    load(ktm, "CreateTransaction", &c.createTransaction);
    load(ktm, "CommitTransaction", &c.commitTransaction);
    load(ktm, "RollbackTransaction", &c.rollbackTransaction);
    load(advapi, "RegCreateKeyTransactedA", &c.createKey);
    load(advapi, "RegOpenKeyTransactedA", &c.openKey);
    load(advapi, "RegDeleteKeyTransactedA", &c.deleteKey);
    return c;
  }();
  return calls;
}
#else
const TransactedCalls& transactedCalls() {
  static const TransactedCalls calls = [] {
    TransactedCalls c;
    c.createTransaction = CreateTransaction;
    c.commitTransaction = CommitTransaction;
    c.rollbackTransaction = RollbackTransaction;
    c.createKey = RegCreateKeyTransactedA;
    c.openKey = RegOpenKeyTransactedA;
    c.deleteKey = RegDeleteKeyTransactedA;
    return c;
  }();
  return calls;
}
#endif

}  // namespace

// A transaction that begin opened and commit never ended is rolled back, so an early return or
// exception undoes every change made through it.
RegistryTransaction::~RegistryTransaction() {
  if (handle_ == nullptr) return;
  transactedCalls().rollbackTransaction(handle_);
  CloseHandle(handle_);
}

LONG RegistryTransaction::begin() {
  const TransactedCalls& calls = transactedCalls();
  // A second begin keeps the transaction that is already open.
  if (handle_ != nullptr) return ERROR_SUCCESS;
  if (!calls.complete()) return kNotImplemented;
  HANDLE handle = calls.createTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    const LONG status = static_cast<LONG>(GetLastError());
    // A failure that left no error code still reports one, so the caller never reads success.
    return status == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : status;
  }
  // A registry may offer the calls without carrying them out.
  HKEY probe = nullptr;
  // An empty subkey opens HKEY_LOCAL_MACHINE itself inside the transaction. Only kNotImplemented
  // counts as no support; any other status keeps the transaction.
  const LONG status = calls.openKey(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &probe, handle, nullptr);
  if (status == ERROR_SUCCESS) RegCloseKey(probe);
  if (status == kNotImplemented) {
    calls.rollbackTransaction(handle);
    CloseHandle(handle);
    return kNotImplemented;
  }
  handle_ = handle;
  return ERROR_SUCCESS;
}

LONG RegistryTransaction::create(const std::string& fullPath, HKEY* key) const {
  return handle_ != nullptr
             ? transactedCalls().createKey(HKEY_LOCAL_MACHINE, fullPath.c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key,
                                           nullptr, handle_, nullptr)
             : RegCreateKeyExA(HKEY_LOCAL_MACHINE, fullPath.c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key, nullptr);
}

LONG RegistryTransaction::open(const std::string& fullPath, REGSAM access, HKEY* key) const {
  return handle_ != nullptr ? transactedCalls().openKey(HKEY_LOCAL_MACHINE, fullPath.c_str(), 0,
                                                        access, key, handle_, nullptr)
                            : RegOpenKeyExA(HKEY_LOCAL_MACHINE, fullPath.c_str(), 0, access, key);
}

// Unlike create and open, this takes the parent key and the subkey's name rather than a full path.
LONG RegistryTransaction::removeKey(HKEY parent, const char* name) const {
  return handle_ != nullptr ? transactedCalls().deleteKey(parent, name, 0, 0, handle_, nullptr)
                            : RegDeleteKeyA(parent, name);
}

LONG RegistryTransaction::commit() {
  // Without a transaction the changes were made directly, so there is nothing to commit.
  if (handle_ == nullptr) return ERROR_SUCCESS;
  const LONG status = transactedCalls().commitTransaction(handle_)
                          ? ERROR_SUCCESS
                          : static_cast<LONG>(GetLastError());
  // A refused commit is rolled back. The handle is closed and cleared either way, so the
  // destructor does not roll back again and begin can start a new transaction.
  if (status != ERROR_SUCCESS) transactedCalls().rollbackTransaction(handle_);
  CloseHandle(handle_);
  handle_ = nullptr;
  return status;
}

}  // namespace morvix::tool
