// The byte locks of the log's shared index (hive.db-shm), taken so that no
// outsider can stall a writer and so that threads of one process do not
// queue for each other's locks.
//
// SQLite coordinates writers through three lock slots of the index: one for
// the writer, one for the checkpointer, one for recovery. Byte locks on a
// file are open to anyone who may read it, so any local user could hold one
// of these and stall every writer. A writer's connection therefore takes
// them, as open-file-description locks, in DIRECTORY/writers.lock, which
// only the hive's owner can open; the index's own bytes are taken as well
// whenever no reader's lock is in the way, so that another SQLite program
// writing the hive is still kept out. Readers never take these slots for
// themselves.
//
// The five reader slots, which every read transaction locks and unlocks,
// are taken by every connection, reader's or writer's, as
// open-file-description locks on a descriptor of its own. SQLite's own
// layer keeps one set of process-wide locks per file behind one mutex, held
// across the system call, so that the reads of two threads would take turns
// there; locks of separate descriptors conflict in the kernel as SQLite
// expects, with each other and with other processes' locks.
#ifndef MORVIX_HOST_HIVE_INDEX_LOCKS_H_
#define MORVIX_HOST_HIVE_INDEX_LOCKS_H_

namespace hive {

// The name of the SQLite file system layer for the connections of a writer
// (`writable`) or of a reader, registered on first use; null when it could
// not be registered.
const char* hiveFileSystem(bool writable);

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_INDEX_LOCKS_H_
