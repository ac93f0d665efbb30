/* The registry on platforms that have none.
 *
 * The same calls, types and constants as the platform registry's 8-bit-text
 * interface, answered from a persistent hive shared by every process of the
 * machine. The hive is a directory named by the environment variable
 * MORVIX_HIVE (ignored by setuid and setgid programs), else by
 * MORVIX_MACHINE_HIVE, by default /var/lib/morvix/hklm, made on first write.
 * Unless MORVIX_HIVE names it, a process of another user than the hive's
 * owner reads its user's own layer over it and writes there (hive_layers.h).
 *
 * What holds:
 *  - key and value names are case-insensitive and keep their case, and are
 *    listed in case-insensitive order; doubled and trailing separators in a
 *    path are skipped, a leading one is refused; key names are 1 to 255
 *    bytes and value names 0 to 255 bytes, longer ones are refused, never
 *    cut; keys lie at most 512 levels below the root;
 *  - as on the platform, the rights of a handle govern the values read and
 *    changed through it; creating or deleting a key below it needs only that
 *    the process may change the hive;
 *  - a call that returns ERROR_SUCCESS after a change has committed it
 *    durably: every process sees it, and a crash or power loss keeps it;
 *  - the user who owns the hive's files changes it; any other process reads
 *    it, needing write access to nothing, and changes only its user's layer
 *    over it (or, with no layer, is refused every change with
 *    ERROR_ACCESS_DENIED); nothing such a process does makes a change of the
 *    owner's fail or wait;
 *  - a damaged hive, a full disk, no memory or a busy writer is an error
 *    code (ERROR_BADDB, ERROR_DISK_FULL, ERROR_OUTOFMEMORY, ERROR_BUSY),
 *    never a crash; a hive that is a symbolic link or writable by others is
 *    refused with ERROR_ACCESS_DENIED;
 *  - only HKEY_LOCAL_MACHINE is served as a root. */
#ifndef MORVIX_HOST_HIVE_REGISTRY_STANDIN_H_
#define MORVIX_HOST_HIVE_REGISTRY_STANDIN_H_

#include <stddef.h>
#include <stdint.h>

#define HIVE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t LONG;
typedef uint32_t DWORD;
typedef DWORD *LPDWORD;
typedef DWORD REGSAM;
typedef unsigned char BYTE;
typedef BYTE *LPBYTE;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef struct HKEY__ *HKEY;
typedef void *HANDLE;
typedef int BOOL;
#define FALSE 0
#define TRUE 1
typedef HKEY *PHKEY;
typedef struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void *lpSecurityDescriptor;
  int bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define HKEY_LOCAL_MACHINE ((HKEY)(intptr_t)(LONG)0x80000002)
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define ERROR_SUCCESS ((LONG)0)
#define ERROR_FILE_NOT_FOUND ((LONG)2)
#define ERROR_ACCESS_DENIED ((LONG)5)
#define ERROR_WRITE_PROTECT ((LONG)19)
#define ERROR_INVALID_HANDLE ((LONG)6)
#define ERROR_NOT_ENOUGH_MEMORY ((LONG)8)
#define ERROR_OUTOFMEMORY ((LONG)14)
#define ERROR_NOT_SUPPORTED ((LONG)50)
#define ERROR_INVALID_PARAMETER ((LONG)87)
#define ERROR_BAD_PATHNAME ((LONG)161)
#define ERROR_BUSY ((LONG)170)
#define ERROR_DISK_FULL ((LONG)112)
#define ERROR_MORE_DATA ((LONG)234)
#define ERROR_NO_MORE_ITEMS ((LONG)259)
#define ERROR_NOACCESS ((LONG)998)
#define ERROR_BADDB ((LONG)1009)
#define ERROR_REGISTRY_CORRUPT ((LONG)1015)
#define ERROR_REGISTRY_IO_FAILED ((LONG)1016)
#define ERROR_KEY_DELETED ((LONG)1018)
#define ERROR_NO_SYSTEM_RESOURCES ((LONG)1450)
#define ERROR_TRANSACTION_NOT_ACTIVE ((LONG)6701)

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define MAXIMUM_ALLOWED 0x02000000L
#define KEY_READ 0x20019
#define KEY_EXECUTE 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_NOTIFY_CHANGE_NAME 0x00000001L
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002L
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004L
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008L
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000L

#define REG_OPTION_NON_VOLATILE 0x0000
#define REG_CREATED_NEW_KEY 0x0001
#define REG_OPENED_EXISTING_KEY 0x0002

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

HIVE_API LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options,
                            REGSAM access, PHKEY result);
HIVE_API LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved,
                              LPSTR keyClass, DWORD options, REGSAM access,
                              LPSECURITY_ATTRIBUTES security, PHKEY result,
                              LPDWORD disposition);
HIVE_API LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved,
                               LPDWORD type, LPBYTE data, LPDWORD dataSize);
HIVE_API LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved,
                             DWORD type, const BYTE *data, DWORD dataSize);
HIVE_API LONG RegDeleteValueA(HKEY key, LPCSTR valueName);
HIVE_API LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize);
HIVE_API LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name,
                            LPDWORD nameLength, LPDWORD reserved,
                            LPSTR keyClass, LPDWORD classLength,
                            void *lastWriteTime);
HIVE_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName,
                            LPDWORD valueNameLength, LPDWORD reserved,
                            LPDWORD type, LPBYTE data, LPDWORD dataSize);
/* What the key holds: how many subkeys and values, the longest subkey and
 * value names (without their terminators) and the largest data. Keys carry
 * no class, security descriptor or time of last change here: those are
 * answered empty and zero. `lastWriteTime` points at 8 bytes. */
HIVE_API LONG RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                               LPDWORD subKeys, LPDWORD maxSubKeyLength,
                               LPDWORD maxClassLength, LPDWORD values,
                               LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                               LPDWORD securityDescriptorSize, void *lastWriteTime);
HIVE_API LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
HIVE_API LONG RegCloseKey(HKEY key);
/* The waiting form only: returns once the key (with `watchSubtree`, or any
 * key below it) has changed as `filter` says, in any process. The form that
 * signals an event (`asynchronous`) answers ERROR_NOT_SUPPORTED. */
HIVE_API LONG RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event,
                                      BOOL asynchronous);

/* Transactions. Every call made through a key handle that a transacted
 * call opened belongs to its transaction: other processes see nothing of it
 * until the commit, then all of it. A transaction holds the hive's write
 * lock from its creation to its end; one that is closed without a commit,
 * or whose process dies, leaves nothing. The calls that answer TRUE or
 * FALSE leave the reason for GetLastError. */
HIVE_API HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES security, void *unitOfWork,
                                  DWORD createOptions, DWORD isolationLevel,
                                  DWORD isolationFlags, DWORD timeout, wchar_t *description);
HIVE_API BOOL CommitTransaction(HANDLE transaction);
HIVE_API BOOL RollbackTransaction(HANDLE transaction);
HIVE_API BOOL CloseHandle(HANDLE handle);
HIVE_API DWORD GetLastError(void);
HIVE_API LONG RegCreateKeyTransactedA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                                      DWORD options, REGSAM access,
                                      LPSECURITY_ATTRIBUTES security, PHKEY result,
                                      LPDWORD disposition, HANDLE transaction,
                                      void *extendedParameter);
HIVE_API LONG RegOpenKeyTransactedA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access,
                                    PHKEY result, HANDLE transaction, void *extendedParameter);
HIVE_API LONG RegDeleteKeyTransactedA(HKEY key, LPCSTR subKey, REGSAM access, DWORD reserved,
                                      HANDLE transaction, void *extendedParameter);

/* Not a registry call: what keeps this process from using its hive, in
 * words for a program to tell its user. ERROR_SUCCESS when nothing does;
 * otherwise ERROR_ACCESS_DENIED (its files are refused for their
 * permissions), ERROR_FILE_NOT_FOUND (it is missing and cannot be made
 * here), ERROR_WRITE_PROTECT (only another user may write it; asked only
 * when `forWriting`) or ERROR_BADDB (it is damaged). `directory` receives
 * the hive's directory and `reason` a short text, each cut to its size. */
HIVE_API LONG hiveProblem(BOOL forWriting, char *directory, size_t directorySize, char *reason,
                          size_t reasonSize);

#ifdef __cplusplus
}
#endif

#endif /* MORVIX_HOST_HIVE_REGISTRY_STANDIN_H_ */
