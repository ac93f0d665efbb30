// A prepared statement in use: bind, step, read columns.
#ifndef MORVIX_HOST_HIVE_STATEMENT_STEP_H_
#define MORVIX_HOST_HIVE_STATEMENT_STEP_H_

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include "connection.h"

namespace hive {

// Views of its columns stay valid until the statement is next used.
class Step {
 public:
  Step(Connection* connection, Sql which)
      : connection_(connection), statement_(connection->statement(which)) {}
  explicit operator bool() const { return statement_ != nullptr; }
  Step& bind(int index, int64_t value) {
    if (statement_ != nullptr) sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  Step& bind(int index, std::string_view bytes) {
    // A zero-length blob, never a NULL: names and data may be empty.
    if (statement_ != nullptr) {
      sqlite3_bind_blob(statement_, index, bytes.empty() ? "" : bytes.data(),
                        static_cast<int>(bytes.size()), SQLITE_STATIC);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or the failure recorded on the connection.
  int run() {
    if (statement_ == nullptr) return SQLITE_ERROR;
    const int rc = sqlite3_step(statement_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) status_ = connection_->fail(rc);
    return rc;
  }
  LONG status() const { return statement_ == nullptr ? ERROR_BADDB : status_; }
  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  bool isInteger(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
  }
  std::string_view bytes(int column) const {
    const void* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data != nullptr ? std::string_view(static_cast<const char*>(data), size)
                           : std::string_view();
  }
  int changes() const { return sqlite3_changes(connection_->handle()); }

 private:
  Connection* connection_;
  sqlite3_stmt* statement_;
  LONG status_ = ERROR_SUCCESS;
};

}  // namespace hive

#endif  // MORVIX_HOST_HIVE_STATEMENT_STEP_H_
