// The locks that only writers take, kept where only writers can reach them.
//
// SQLite coordinates writers through byte locks on the log's shared index
// (hive.db-shm): one for the writer, one for the checkpointer, one for
// recovery. Byte locks on a file are open to anyone who may read it, so any
// local user could hold one of these and stall every writer. A writer's
// connection therefore takes them, as open-file-description locks, in
// DIRECTORY/writers.lock, which only the hive's owner can open; the index's
// own bytes are taken as well whenever no reader's lock is in the way, so
// that another SQLite program writing the hive is still kept out.
//
// Readers take none of these locks for themselves, and keep using SQLite's
// own file system layer.
#ifndef MORVIX_HOST_HIVE_WRITER_LOCKS_H_
#define MORVIX_HOST_HIVE_WRITER_LOCKS_H_

namespace hive {

// The name of the SQLite file system layer for writers' connections,
// registered on first use; null when it could not be registered.
const char* writerFileSystem();

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_WRITER_LOCKS_H_
