/*
 * Opens an ADO connection when the object is created and, on each later call, times one fixed
 * query over it and appends the result to a text file. FinalConstruct starts the connection
 * without waiting for it, so doIt refuses until the state is open. Both turn a COM error into
 * their return value.
 */
#include "query/adotest.h"

#include "platform/win/kernel.h"

#include <ctime>
#include <fstream>

using namespace ADODB;

namespace {

std::string localNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%x %X", &tm);
  return text;
}

}  // namespace

CCADOTest::CCADOTest() : log_("qorQuery.txt", false, true) {}

HRESULT CCADOTest::FinalConstruct() {
  try {
    connection_.CreateInstance();
    connection_->Open(_bstr_t("provider=msidxs;"), _bstr_t(""), _bstr_t(""), adAsyncConnect);
    log_.write("CADOTest: debug now\n");
    recordset_.CreateInstance();
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}

void CCADOTest::FinalRelease() {
  recordset_ = nullptr;
  connection_ = nullptr;
}

HRESULT CCADOTest::doIt() {
  try {
    const long state = connection_->State;
    if (state != adStateOpen) {
      log_.write("ADO Test: " + std::to_string(state) + "\n");
      return E_FAIL;
    }
    std::ofstream out("ADOTest.txt", std::ios::app);
    const DWORD start = GetTickCount();
    out << "Starting at " << localNow() << "\n";
    // An earlier call leaves the recordset open, and Open fails on one that is not closed.
    if (long(recordset_->State) != adStateClosed) recordset_->Close();
    recordset_->Open(kQuery, connection_, adOpenStatic, adLockReadOnly, adCmdText);
    FieldsPtr fields = recordset_->Fields;
    // Stops after 50 rows; the values are read and dropped, so fetching them counts in the time.
    for (int rows = 0; !recordset_->EndOfFile && rows < 50; ++rows) {
      for (long i = 0; i < long(fields->Count); ++i) _variant_t value = fields->GetItem(_variant_t(int32_t(i)))->Value;
      recordset_->MoveNext();
    }
    out << "Finishing at " << localNow() << "Operation took " << (GetTickCount() - start)
        << " milliseconds\n";
  } catch (const _com_error& e) {
    return e.Error();
  }
  return S_OK;
}
