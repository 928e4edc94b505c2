// qorMailSession: the mail session server, a local COM server whose classes
// are single-use: every session object lives in a process of its own.
//   qorMailSession [-RegServer | -UnregServer | -Embedding]
// It serves only while the tray program runs, at idle priority, and ends
// about a second after its object is released.
#include "mailsession/eudoracomsession.h"
#include "mailsession/eudorasession.h"
#include "mailsession/outlooksession.h"
#include "mailsession/simplemapisession.h"
#include "runtime/sessionserver.h"

namespace {

CExeModule _Monitor("Global\\QOR_Lumora mail shutdown event");
CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_OutlookSession, COutlookSession)
OBJECT_ENTRY(CLSID_SimpleMAPISession, CSimpleMAPISession)
OBJECT_ENTRY(CLSID_EudoraCOMSession, CEudoraCOMSession)
OBJECT_ENTRY(CLSID_EudoraSession, CEudoraSession)
END_OBJECT_MAP()

}  // namespace

int main(int argc, char** argv) {
  return QOR::runSessionServer(_Module, _Monitor, ObjectMap, &LIBID_QORMailSession, argc, argv);
}
