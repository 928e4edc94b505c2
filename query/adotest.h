// CADOTest (ProgID "qorQuery.CADOTest"): a developer's tool that times one
// fixed content-index query through ADO and appends the timing to
// "ADOTest.txt" in the process's current folder.
//
// The Windows object stops in a message box ("debug now") at creation and
// shows the connection's state in another when `doIt` comes too early; this
// library has no windows, so both texts go to the debug log ("qorQuery.txt")
// instead and nothing waits.
#pragma once

#include "platform/db/ado.h"
#include "query/qorquery.h"
#include "runtime/logger.h"

class CCADOTest : public CComObjectRootEx<CComSingleThreadModel>,
                  public CComCoClass<CCADOTest, &CLSID_CADOTest>,
                  public IDispatchImpl<ICADOTest, &IID_ICADOTest, &LIBID_qorQueryLib> {
 public:
  BEGIN_COM_MAP(CCADOTest)
  COM_INTERFACE_ENTRY(ICADOTest)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  static constexpr const char kQuery[] =
      "SELECT WRITE, PATH, LUMORA_CONTENT_TYPE, LUMORA_ID, LUMORA_SUBJECT, LUMORA_SUMMARY, LUMORA_TO, "
      "LUMORA_FROM, LUMORA_NUM_ATTACHMENTS, LUMORA_ATTACHMENT_INFO, LUMORA_TITLE, LUMORA_MESSAGE_SIZE, "
      "LUMORA_CATALOG_TYPE FROM \"LumoraNet\"..SCOPE()";

  CCADOTest();
  HRESULT FinalConstruct();
  void FinalRelease();

  // E_FAIL while the connection is not open (it opens asynchronously, on
  // the creating thread's loop).
  HRESULT doIt() override;

 private:
  ADODB::_ConnectionPtr connection_;
  ADODB::_RecordsetPtr recordset_;
  CSimpleLogger log_;
};
