// Extended and Simple MAPI as the system's mail and PIM sessions call them:
// the property values, tables and objects, and the entry points that the
// sessions look up by name in the layer's library (LoadLibraryExW of
// "mapi32.dll" or of the path the registry names).
//
// Text: PT_STRING8 and PT_UNICODE values are both UTF-8 (the system's text
// inside programs); they differ only in their tag. Buffers come from the
// layer's allocator: a property array or a row set is one chain that one
// MAPIFreeBuffer frees; each row's value array is a chain of its own.
#pragma once

#include "platform/com/com.h"
#include "platform/storage/storage.h"
#include "platform/win/types.h"
#include "platform/win/unknwn.h"

#include <cstddef>
#include <cstdint>

using ULONG_PTR = uintptr_t;

// ---------------------------------------------------------------- values
constexpr ULONG PT_UNSPECIFIED = 0x0000;
constexpr ULONG PT_NULL = 0x0001;
constexpr ULONG PT_LONG = 0x0003;
constexpr ULONG PT_ERROR = 0x000A;
constexpr ULONG PT_BOOLEAN = 0x000B;
constexpr ULONG PT_OBJECT = 0x000D;
constexpr ULONG PT_STRING8 = 0x001E;
constexpr ULONG PT_UNICODE = 0x001F;
constexpr ULONG PT_SYSTIME = 0x0040;
constexpr ULONG PT_BINARY = 0x0102;
constexpr ULONG MV_FLAG = 0x1000;
constexpr ULONG PT_MV_STRING8 = MV_FLAG | PT_STRING8;
constexpr ULONG PT_MV_UNICODE = MV_FLAG | PT_UNICODE;

constexpr ULONG PROP_TYPE(ULONG tag) { return tag & 0xFFFF; }
constexpr ULONG PROP_ID(ULONG tag) { return tag >> 16; }
constexpr ULONG PROP_TAG(ULONG type, ULONG id) { return (id << 16) | type; }
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) { return (tag & 0xFFFF0000u) | type; }

struct SBinary {
  ULONG cb;
  BYTE* lpb;
};
struct SLPSTRArray {
  ULONG cValues;
  char** lppszA;
};
struct SWStringArray {
  ULONG cValues;
  char** lppszW;
};
union _PV {
  LONG l;
  ULONG ul;
  unsigned short b;  // PT_BOOLEAN
  FILETIME ft;
  char* lpszA;
  char* lpszW;  // UTF-8, as every text of the layer
  SBinary bin;
  SLPSTRArray MVszA;
  SWStringArray MVszW;
  SCODE err;
  LONG x;
};
struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  _PV Value;
};
using LPSPropValue = SPropValue*;

struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};
// A tag array of a fixed size, built on the stack.
template <ULONG N>
struct SizedSPropTagArray {
  ULONG cValues = N;
  ULONG aulPropTag[N];
  const SPropTagArray* get() const { return reinterpret_cast<const SPropTagArray*>(this); }
};

struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue* lpProps;
};
struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};

struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[1];
};

constexpr ULONG MNID_ID = 0;
constexpr ULONG MNID_STRING = 1;
struct MAPINAMEID {
  GUID* lpguid;
  ULONG ulKind;
  union {
    LONG lID;
    const char* lpwstrName;  // UTF-8
  } Kind;
};

// ---------------------------------------------------------------- results
constexpr HRESULT MAPI_E_CALL_FAILED = HRESULT(0x80004005u);
constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT MAPI_E_INVALID_PARAMETER = HRESULT(0x80070057u);
constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = HRESULT(0x80004002u);
constexpr HRESULT MAPI_E_NO_ACCESS = HRESULT(0x80070005u);
constexpr HRESULT MAPI_E_NO_SUPPORT = HRESULT(0x80040102u);
constexpr HRESULT MAPI_E_NOT_FOUND = HRESULT(0x8004010Fu);
constexpr HRESULT MAPI_E_LOGON_FAILED = HRESULT(0x80040111u);
constexpr HRESULT MAPI_E_INVALID_ENTRYID = HRESULT(0x80040107u);
constexpr HRESULT MAPI_E_NOT_INITIALIZED = HRESULT(0x80040605u);
constexpr HRESULT MAPI_E_UNKNOWN_ENTRYID = HRESULT(0x80040201u);
constexpr HRESULT MAPI_E_USER_CANCEL = HRESULT(0x80040113u);
// A GetProps or GetIDsFromNames result when some value is an error.
constexpr HRESULT MAPI_W_ERRORS_RETURNED = HRESULT(0x00040380u);

// ---------------------------------------------------------------- flags
constexpr ULONG MAPI_MULTITHREAD_NOTIFICATIONS = 0x00000001;
constexpr ULONG MAPI_INIT_VERSION = 0;
struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};

constexpr ULONG MAPI_LOGON_UI = 0x00000001;
constexpr ULONG MAPI_NEW_SESSION = 0x00000002;
constexpr ULONG MAPI_ALLOW_OTHERS = 0x00000008;
constexpr ULONG MAPI_EXTENDED = 0x00000020;
constexpr ULONG MAPI_USE_DEFAULT = 0x00000040;
constexpr ULONG MAPI_NO_MAIL = 0x00008000;
constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
constexpr ULONG MDB_NO_DIALOG = 0x00000001;
constexpr ULONG MDB_WRITE = 0x00000004;
constexpr ULONG MDB_NO_MAIL = 0x00000080;
constexpr ULONG TBL_BATCH = 0x00000002;
constexpr ULONG MAPI_CREATE = 0x00000002;

constexpr ULONG MAPI_STORE = 1;
constexpr ULONG MAPI_FOLDER = 3;
constexpr ULONG MAPI_MESSAGE = 5;
constexpr ULONG MAPI_ATTACH = 7;

constexpr ULONG MAPI_TO = 1;
constexpr ULONG MAPI_CC = 2;
constexpr ULONG MAPI_BCC = 3;
constexpr ULONG MAPI_ORIG = 0;

constexpr LONG NO_ATTACHMENT = 0;
constexpr LONG ATTACH_BY_VALUE = 1;
constexpr LONG ATTACH_EMBEDDED_MSG = 5;
constexpr LONG ATTACH_OLE = 6;

constexpr ULONG MAPI_TRANSPORT_PROVIDER = 36;
constexpr ULONG STATUS_AVAILABLE = 0x00000001;
constexpr ULONG STATUS_OFFLINE = 0x00000002;

// ---------------------------------------------------------------- tags
constexpr ULONG PR_IMPORTANCE = 0x00170003;
constexpr ULONG PR_MESSAGE_CLASS_A = 0x001A001E;
constexpr ULONG PR_SUBJECT_A = 0x0037001E;
constexpr ULONG PR_CLIENT_SUBMIT_TIME = 0x00390040;
constexpr ULONG PR_RECEIVED_BY_ADDRTYPE_A = 0x0075001E;
constexpr ULONG PR_RECEIVED_BY_EMAIL_ADDRESS_A = 0x0076001E;
constexpr ULONG PR_RECEIVED_BY_NAME_A = 0x0040001E;
constexpr ULONG PR_SENDER_NAME_A = 0x0C1A001E;
constexpr ULONG PR_RECIPIENT_TYPE = 0x0C150003;
constexpr ULONG PR_SENDER_ADDRTYPE_A = 0x0C1E001E;
constexpr ULONG PR_SENDER_EMAIL_ADDRESS_A = 0x0C1F001E;
constexpr ULONG PR_STORE_ENTRYID = 0x0FFB0102;
constexpr ULONG PR_ENTRYID = 0x0FFF0102;
constexpr ULONG PR_OBJECT_TYPE = 0x0FFE0003;
constexpr ULONG PR_BODY_A = 0x1000001E;
constexpr ULONG PR_DISPLAY_NAME_A = 0x3001001E;
constexpr ULONG PR_ADDRTYPE_A = 0x3002001E;
constexpr ULONG PR_EMAIL_ADDRESS_A = 0x3003001E;
constexpr ULONG PR_CREATION_TIME = 0x30070040;
constexpr ULONG PR_LAST_MODIFICATION_TIME = 0x30080040;
constexpr ULONG PR_RESOURCE_FLAGS = 0x30090003;
constexpr ULONG PR_PROVIDER_DLL_NAME_A = 0x300A001E;
constexpr ULONG PR_DEFAULT_STORE = 0x3400000B;
constexpr ULONG PR_IPM_SUBTREE_ENTRYID = 0x35E00102;
constexpr ULONG PR_IPM_OUTBOX_ENTRYID = 0x35E20102;
constexpr ULONG PR_IPM_WASTEBASKET_ENTRYID = 0x35E30102;
constexpr ULONG PR_CONTAINER_HIERARCHY = 0x360E000D;
constexpr ULONG PR_CONTAINER_CLASS_A = 0x3613001E;
constexpr ULONG PR_ATTACH_DATA_BIN = 0x37010102;
constexpr ULONG PR_ATTACH_DATA_OBJ = 0x3701000D;
constexpr ULONG PR_ATTACH_FILENAME_A = 0x3704001E;
constexpr ULONG PR_ATTACH_METHOD = 0x37050003;
constexpr ULONG PR_ATTACH_LONG_FILENAME_A = 0x3707001E;
constexpr ULONG PR_ATTACH_MIME_TAG_A = 0x370E001E;
constexpr ULONG PR_ATTACH_NUM = 0x0E210003;
constexpr ULONG PR_GIVEN_NAME_A = 0x3A06001E;
constexpr ULONG PR_BUSINESS_TELEPHONE_NUMBER_A = 0x3A08001E;
constexpr ULONG PR_HOME_TELEPHONE_NUMBER_A = 0x3A09001E;
constexpr ULONG PR_SURNAME_A = 0x3A11001E;
constexpr ULONG PR_COMPANY_NAME_A = 0x3A16001E;
constexpr ULONG PR_TITLE_A = 0x3A17001E;
constexpr ULONG PR_MOBILE_TELEPHONE_NUMBER_A = 0x3A1C001E;
constexpr ULONG PR_BUSINESS_FAX_NUMBER_A = 0x3A24001E;
constexpr ULONG PR_RESOURCE_METHODS = 0x3E020003;
constexpr ULONG PR_RESOURCE_TYPE = 0x3E030003;
constexpr ULONG PR_STATUS_CODE = 0x3E040003;
constexpr ULONG PR_IPM_FAVORITES_ENTRYID = 0x66300102;
constexpr ULONG PR_IPM_PUBLIC_FOLDERS_ENTRYID = 0x66310102;
constexpr ULONG PR_EXCEPTION_STARTTIME = 0x7FFB0040;
// The layer's own, in the provider-defined range: true on a message that was
// read only in part (attached messages too deep, attachments over the
// budget), so that nobody takes what it gives for the whole message.
constexpr ULONG PR_READ_IN_PART = 0x6701000B;

// Named property sets.
inline constexpr GUID PS_PUBLIC_STRINGS = makeGuid("00020329-0000-0000-C000-000000000046");
inline constexpr GUID PSETID_Common = makeGuid("00062008-0000-0000-C000-000000000046");
inline constexpr GUID PSETID_Address = makeGuid("00062004-0000-0000-C000-000000000046");
inline constexpr GUID PSETID_Appointment = makeGuid("00062002-0000-0000-C000-000000000046");
inline constexpr GUID PSETID_Task = makeGuid("00062003-0000-0000-C000-000000000046");

// ---------------------------------------------------------------- objects
inline constexpr IID IID_IMAPISession = makeGuid("00020300-0000-0000-C000-000000000046");
inline constexpr IID IID_IMAPITable = makeGuid("00020301-0000-0000-C000-000000000046");
inline constexpr IID IID_IMAPIProp = makeGuid("00020303-0000-0000-C000-000000000046");
inline constexpr IID IID_IMsgStore = makeGuid("00020306-0000-0000-C000-000000000046");
inline constexpr IID IID_IMessage = makeGuid("00020307-0000-0000-C000-000000000046");
inline constexpr IID IID_IAttachment = makeGuid("00020308-0000-0000-C000-000000000046");
inline constexpr IID IID_IMAPIContainer = makeGuid("0002030B-0000-0000-C000-000000000046");
inline constexpr IID IID_IMAPIFolder = makeGuid("0002030C-0000-0000-C000-000000000046");
inline constexpr IID IID_IStreamDocfile = makeGuid("0002032C-0000-0000-C000-000000000046");

struct IMAPITable : IUnknown {
  // The columns of the rows that QueryRows gives from now on, in order.
  virtual HRESULT SetColumns(const SPropTagArray* columns, ULONG flags) = 0;
  // Up to `rowCount` rows from the table's position, which advances; an
  // empty set at the end. Each row holds one value per column, a PT_ERROR
  // value (MAPI_E_NOT_FOUND) where the row has none.
  virtual HRESULT QueryRows(LONG rowCount, ULONG flags, SRowSet** rows) = 0;

 protected:
  ~IMAPITable() = default;
};

struct IMAPIProp : IUnknown {
  // One value per tag, in order; a value the object lacks comes back as
  // PT_ERROR with MAPI_E_NOT_FOUND, and the result is MAPI_W_ERRORS_RETURNED.
  // A tag of type PT_UNSPECIFIED gives the value in the type it is kept in.
  virtual HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                           SPropValue** values) = 0;
  // A property as an object: a stream (IID_IStream) of a text or binary
  // value, a table, an attached message.
  virtual HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG interfaceOptions, ULONG flags,
                               IUnknown** object) = 0;
  // The tags of named properties; a name the layer does not know comes back
  // as PROP_TAG(PT_ERROR, 0) with MAPI_W_ERRORS_RETURNED. Resolved tags
  // carry PT_UNSPECIFIED.
  virtual HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                                  SPropTagArray** tags) = 0;

 protected:
  ~IMAPIProp() = default;
};

struct IMAPIContainer : IMAPIProp {
  virtual HRESULT GetContentsTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT GetHierarchyTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT OpenEntry(ULONG cbEntryID, const ENTRYID* entryID, const IID* iid, ULONG flags,
                            ULONG* objType, IUnknown** object) = 0;

 protected:
  ~IMAPIContainer() = default;
};

struct IMAPIFolder : IMAPIContainer {
 protected:
  ~IMAPIFolder() = default;
};

struct IAttach : IMAPIProp {
 protected:
  ~IAttach() = default;
};

struct IMessage : IMAPIProp {
  virtual HRESULT GetAttachmentTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT OpenAttach(ULONG attachmentNum, const IID* iid, ULONG flags,
                             IAttach** attachment) = 0;
  virtual HRESULT GetRecipientTable(ULONG flags, IMAPITable** table) = 0;

 protected:
  ~IMessage() = default;
};

struct IMsgStore : IMAPIProp {
  virtual HRESULT OpenEntry(ULONG cbEntryID, const ENTRYID* entryID, const IID* iid, ULONG flags,
                            ULONG* objType, IUnknown** object) = 0;

 protected:
  ~IMsgStore() = default;
};

struct IMAPISession : IUnknown {
  virtual HRESULT GetMsgStoresTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT OpenMsgStore(ULONG_PTR uiParam, ULONG cbEntryID, const ENTRYID* entryID,
                               const IID* iid, ULONG flags, IMsgStore** store) = 0;
  virtual HRESULT GetStatusTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT Logoff(ULONG_PTR uiParam, ULONG flags, ULONG reserved) = 0;

 protected:
  ~IMAPISession() = default;
};

COM_DECLARE_INTERFACE(IMAPITable, IID_IMAPITable)
COM_DECLARE_INTERFACE(IMAPIProp, IID_IMAPIProp)
COM_DECLARE_INTERFACE(IMAPIContainer, IID_IMAPIContainer)
COM_DECLARE_INTERFACE(IMAPIFolder, IID_IMAPIFolder)
COM_DECLARE_INTERFACE(IAttach, IID_IAttachment)
COM_DECLARE_INTERFACE(IMessage, IID_IMessage)
COM_DECLARE_INTERFACE(IMsgStore, IID_IMsgStore)
COM_DECLARE_INTERFACE(IMAPISession, IID_IMAPISession)

// ---------------------------------------------------------------- Simple MAPI
using LHANDLE = ULONG_PTR;
using FLAGS = ULONG;

constexpr ULONG SUCCESS_SUCCESS = 0;
constexpr ULONG MAPI_USER_ABORT = 1;
constexpr ULONG MAPI_E_FAILURE = 2;
constexpr ULONG MAPI_E_LOGIN_FAILURE = 3;
constexpr ULONG MAPI_E_INSUFFICIENT_MEMORY = 5;
constexpr ULONG MAPI_E_ATTACHMENT_WRITE_FAILURE = 13;
constexpr ULONG MAPI_E_NO_MESSAGES = 16;
constexpr ULONG MAPI_E_INVALID_MESSAGE = 17;
constexpr ULONG MAPI_E_INVALID_SESSION = 19;
constexpr ULONG MAPI_E_NOT_SUPPORTED = 26;

constexpr FLAGS MAPI_DIALOG = 0x00000008;
constexpr FLAGS MAPI_ENVELOPE_ONLY = 0x00000040;
constexpr FLAGS MAPI_PEEK = 0x00000080;
constexpr FLAGS MAPI_SUPPRESS_ATTACH = 0x00000800;
constexpr FLAGS MAPI_LONG_MSGID = 0x00004000;
constexpr FLAGS MAPI_UNREAD = 0x00000001;
// The size of a buffer that receives a MAPI_LONG_MSGID identifier.
constexpr size_t kLongMessageIdSize = 512;

struct MapiRecipDesc {
  ULONG ulReserved;
  ULONG ulRecipClass;
  char* lpszName;
  char* lpszAddress;
  ULONG ulEIDSize;
  void* lpEntryID;
};
struct MapiFileDesc {
  ULONG ulReserved;
  ULONG flFlags;
  ULONG nPosition;
  char* lpszPathName;
  char* lpszFileName;
  void* lpFileType;
};
struct MapiMessage {
  ULONG ulReserved;
  char* lpszSubject;
  char* lpszNoteText;
  char* lpszMessageType;
  char* lpszDateReceived;  // "YYYY/MM/DD HH:MM", local time
  char* lpszConversationID;
  FLAGS flFlags;
  MapiRecipDesc* lpOriginator;
  ULONG nRecipCount;
  MapiRecipDesc* lpRecips;
  ULONG nFileCount;
  MapiFileDesc* lpFiles;
};

// ---------------------------------------------------------------- entry points
extern "C" {
HRESULT MAPIInitialize(void* mapiInit);
void MAPIUninitialize();
HRESULT MAPILogonEx(ULONG_PTR uiParam, const char* profileName, const char* password, ULONG flags,
                    IMAPISession** session);
SCODE MAPIAllocateBuffer(ULONG size, void** buffer);
SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer);
ULONG MAPIFreeBuffer(void* buffer);

ULONG MAPILogon(ULONG_PTR uiParam, const char* profileName, const char* password, FLAGS flags,
                ULONG reserved, LHANDLE* session);
ULONG MAPILogoff(LHANDLE session, ULONG_PTR uiParam, FLAGS flags, ULONG reserved);
ULONG MAPIFindNext(LHANDLE session, ULONG_PTR uiParam, const char* messageType, const char* seedMessageID,
                   FLAGS flags, ULONG reserved, char* messageID);
ULONG MAPIReadMail(LHANDLE session, ULONG_PTR uiParam, const char* messageID, FLAGS flags,
                   ULONG reserved, MapiMessage** message);
ULONG MAPIDeleteMail(LHANDLE session, ULONG_PTR uiParam, const char* messageID, FLAGS flags,
                     ULONG reserved);
ULONG MAPISendMail(LHANDLE session, ULONG_PTR uiParam, MapiMessage* message, FLAGS flags, ULONG reserved);
}

// The entry points as the sessions take them from GetProcAddress.
using LPMAPIINITIALIZE = decltype(&MAPIInitialize);
using LPMAPIUNINITIALIZE = decltype(&MAPIUninitialize);
using LPMAPILOGONEX = decltype(&MAPILogonEx);
using LPMAPIFREEBUFFER = decltype(&MAPIFreeBuffer);
using LPMAPILOGON = decltype(&MAPILogon);
using LPMAPILOGOFF = decltype(&MAPILogoff);
using LPMAPIFINDNEXT = decltype(&MAPIFindNext);
using LPMAPIREADMAIL = decltype(&MAPIReadMail);
using LPMAPIDELETEMAIL = decltype(&MAPIDeleteMail);
using LPMAPISENDMAIL = decltype(&MAPISendMail);
