// Shared pieces of the database layer's tests: a temporary folder of real
// SQLite files and short ways to make and open them.
#pragma once

#include "platform/db/ado.h"

#include <sqlite3.h>

#include <string>

namespace dbtest {

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
 private:
  std::string path_;
};

std::string jetConnection(const std::string& path);
// Creates the database (ADOX) and returns an open connection to it.
ADODB::_ConnectionPtr createDatabase(const std::string& path);
ADODB::_ConnectionPtr openDatabase(const std::string& path);
void exec(const ADODB::_ConnectionPtr& conn, const std::string& sql);
// A keyset, optimistic recordset of a query or table (as the stores open them).
ADODB::_RecordsetPtr openKeyset(const ADODB::_ConnectionPtr& conn, const std::string& source,
                                long options = ADODB::adCmdText);
// One value of a query with one row, or VT_EMPTY when it has none.
_variant_t scalar(const ADODB::_ConnectionPtr& conn, const std::string& sql);
// The SQLite storage class and text of a value, read with SQLite directly.
std::string rawValue(const std::string& path, const std::string& sql);
// The HRESULT that `f` throws as _com_error, or S_OK.
template <class F>
HRESULT errorOf(F&& f) {
  try {
    f();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

}  // namespace dbtest
