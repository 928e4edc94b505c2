// Property values, the buffer allocator and the named properties the
// layer resolves.
#include "platform/mail/provider.h"

#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace mapi {
namespace {

// Every block of a chain starts with this header; the root's `next` links
// the blocks that MAPIAllocateMore added to it.
struct alignas(16) BlockHeader {
  // The 16-byte alignment pads the header to a multiple of 16, so the caller's memory, which
  // begins right after it, stays aligned whenever the block itself is.
  uint64_t magic;
  // A root points to itself and an added block to its root, so the chain can be reached from
  // whichever block is at hand.
  BlockHeader* root;
  BlockHeader* next;
};
constexpr uint64_t kRootMagic = 0x4C4D4150494255FFull;
constexpr uint64_t kMoreMagic = 0x4C4D41504942554Dull;
// Counts chains, not blocks: it moves when a root is allocated or freed, and MAPIAllocateMore
// leaves it alone.
std::atomic<size_t> liveChains{0};

// Steps back from a caller's pointer to its header. This works only for the exact pointer an
// allocator handed out, not for one into the middle of a block.
BlockHeader* header(void* buffer) { return static_cast<BlockHeader*>(buffer) - 1; }

}  // namespace

size_t liveBufferChains() { return liveChains.load(); }

}  // namespace mapi

using mapi::BlockHeader;

extern "C" SCODE MAPIAllocateBuffer(ULONG size, void** buffer) {
  if (!buffer) return MAPI_E_INVALID_PARAMETER;
  // calloc zeroes the caller's part too; copyValue relies on this for the spare slot that ends its
  // string lists.
  auto* block = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  if (!block) return MAPI_E_NOT_ENOUGH_MEMORY;
  block->magic = mapi::kRootMagic;
  block->root = block;
  block->next = nullptr;
  ++mapi::liveChains;
  *buffer = block + 1;
  return S_OK;
}

extern "C" SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer) {
  if (!buffer || !parent) return MAPI_E_INVALID_PARAMETER;
  // The parent may be the root or an added block. Chains do not nest: the new block joins the
  // root's list either way and lives until the root is freed.
  BlockHeader* owner = mapi::header(parent);
  if (owner->magic != mapi::kRootMagic && owner->magic != mapi::kMoreMagic) return MAPI_E_INVALID_PARAMETER;
  BlockHeader* root = owner->root;
  auto* block = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  if (!block) return MAPI_E_NOT_ENOUGH_MEMORY;
  block->magic = mapi::kMoreMagic;
  block->root = root;
  // Inserts directly behind the root, so the list never has to be walked; after adding A and then
  // B it reads root, B, A.
  block->next = root->next;
  root->next = block;
  *buffer = block + 1;
  return S_OK;
}

extern "C" ULONG MAPIFreeBuffer(void* buffer) {
  if (!buffer) return S_OK;
  BlockHeader* root = mapi::header(buffer);
  // Only a chain's first block frees the chain, as MAPI's own allocator does.
  if (root->magic != mapi::kRootMagic) return ULONG(MAPI_E_INVALID_PARAMETER);
  for (BlockHeader* block = root->next; block;) {
    // The link has to be read before the block holding it is freed.
    BlockHeader* next = block->next;
    block->magic = 0;
    std::free(block);
    block = next;
  }
  root->magic = 0;
  std::free(root);
  --mapi::liveChains;
  return S_OK;
}

namespace mapi::provider {

// The setters use only the id half of the tag and fix the stored type themselves, so a PT_UNICODE
// tag still stores PT_STRING8. Assigning a fresh Value first clears what an earlier value of
// another type left behind.
void setString(PropBag& bag, ULONG tag, std::string text) {
  Value& v = bag[PROP_ID(tag)];
  v = Value{};
  v.type = PT_STRING8;
  v.s = std::move(text);
}
void setLong(PropBag& bag, ULONG tag, LONG value) {
  Value& v = bag[PROP_ID(tag)];
  v = Value{};
  v.type = PT_LONG;
  v.l = value;
}
void setBool(PropBag& bag, ULONG tag, bool value) {
  Value& v = bag[PROP_ID(tag)];
  v = Value{};
  v.type = PT_BOOLEAN;
  v.l = value ? 1 : 0;
}
void setTime(PropBag& bag, ULONG tag, FILETIME value) {
  Value& v = bag[PROP_ID(tag)];
  v = Value{};
  v.type = PT_SYSTIME;
  v.ft = value;
}
void setBinary(PropBag& bag, ULONG tag, std::vector<BYTE> bytes) {
  Value& v = bag[PROP_ID(tag)];
  v = Value{};
  v.type = PT_BINARY;
  v.bin = std::move(bytes);
}
void setStrings(PropBag& bag, ULONG tag, std::vector<std::string> values) {
  Value& v = bag[PROP_ID(tag)];
  v = Value{};
  v.type = PT_MV_STRING8;
  v.mv = std::move(values);
}

namespace {

// Folds the Unicode types onto the 8-bit ones, the only text types the setters store, so that
// lookup can compare types directly.
ULONG textless(ULONG type) {
  if (type == PT_UNICODE) return PT_STRING8;
  if (type == PT_MV_UNICODE) return PT_MV_STRING8;
  return type;
}

char* copyText(const std::string& text, void* chain) {
  void* out = nullptr;
  if (FAILED(MAPIAllocateMore(ULONG(text.size() + 1), chain, &out))) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<char*>(out);
}

}  // namespace

// The result points into the bag, so it must not be used after that entry is erased; setting the
// same id again changes the value it points to.
const Value* lookup(const PropBag& bag, ULONG tag) {
  const auto it = bag.find(PROP_ID(tag));
  if (it == bag.end()) return nullptr;
  const ULONG asked = PROP_TYPE(tag);
  if (asked != PT_UNSPECIFIED && textless(asked) != it->second.type) return nullptr;
  return &it->second;
}

bool copyValue(const PropBag& bag, ULONG tag, SPropValue& out, void* chain) {
  out = SPropValue{};
  const Value* v = lookup(bag, tag);
  if (!v) {
    out.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
    out.Value.err = MAPI_E_NOT_FOUND;
    return false;
  }
  // The reply carries the type that was asked for, with PT_UNSPECIFIED replaced by the stored one.
  // The switch below goes by the stored type, so text asked for as PT_UNICODE still takes the
  // PT_STRING8 case and is returned through lpszA.
  const ULONG type = PROP_TYPE(tag) == PT_UNSPECIFIED ? v->type : PROP_TYPE(tag);
  out.ulPropTag = PROP_TAG(type, PROP_ID(tag));
  switch (v->type) {
    case PT_LONG: out.Value.l = v->l; break;
    case PT_BOOLEAN: out.Value.b = static_cast<unsigned short>(v->l ? 1 : 0); break;
    case PT_SYSTIME: out.Value.ft = v->ft; break;
    case PT_STRING8: out.Value.lpszA = copyText(v->s, chain); break;
    case PT_BINARY: {
      void* bytes = nullptr;
      // The extra byte gives an empty value a byte of its own to point to, while cb still reports
      // the true size.
      MAPIAllocateMore(ULONG(v->bin.size() + 1), chain, &bytes);
      if (bytes && !v->bin.empty()) std::memcpy(bytes, v->bin.data(), v->bin.size());
      out.Value.bin.cb = ULONG(v->bin.size());
      out.Value.bin.lpb = static_cast<BYTE*>(bytes);
      break;
    }
    case PT_MV_STRING8: {
      void* list = nullptr;
      // The array and its strings are separate blocks on the same chain, so freeing the root
      // releases them together. The spare last slot stays null and is not counted in cValues.
      MAPIAllocateMore(ULONG(sizeof(char*) * (v->mv.size() + 1)), chain, &list);
      auto** strings = static_cast<char**>(list);
      for (size_t i = 0; strings && i < v->mv.size(); ++i) strings[i] = copyText(v->mv[i], chain);
      out.Value.MVszA.cValues = ULONG(v->mv.size());
      out.Value.MVszA.lppszA = strings;
      break;
    }
    default:
      out.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
      out.Value.err = MAPI_E_NOT_FOUND;
      return false;
  }
  return true;
}

// Values come back in the order of the tags, and a missing one does not stop the rest. The array
// is the root of the chain that holds its text and bytes, so one MAPIFreeBuffer on it releases
// everything, also after MAPI_W_ERRORS_RETURNED.
HRESULT getProps(const PropBag& bag, const SPropTagArray* tags, ULONG* count, SPropValue** values) {
  if (!tags || !count || !values) return MAPI_E_INVALID_PARAMETER;
  void* buffer = nullptr;
  // An empty tag list still gets room for one element, so the caller receives a real buffer to
  // free along with a count of 0.
  if (FAILED(MAPIAllocateBuffer(ULONG(sizeof(SPropValue) * (tags->cValues ? tags->cValues : 1)), &buffer)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* out = static_cast<SPropValue*>(buffer);
  bool missing = false;
  for (ULONG i = 0; i < tags->cValues; ++i)
    if (!copyValue(bag, tags->aulPropTag[i], out[i], buffer)) missing = true;
  *count = tags->cValues;
  *values = out;
  return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

FILETIME fileTimeFromUnix(int64_t seconds) {
  // A FILETIME counts 100-nanosecond ticks, 10,000,000 to the second. The sum is signed so that
  // times before 1970 work: -1 gives the epoch's tick count less 10,000,000.
  return fileTimeFromTicks(uint64_t(seconds * 10000000 + int64_t(kFileTimeUnixEpoch)));
}
int64_t unixFromFileTime(FILETIME ft) {
  // The division drops fractions of a second towards zero: 15,000,000 ticks past the epoch give 1,
  // and 5,000,000 ticks before it give 0.
  return (int64_t(fileTimeTicks(ft)) - int64_t(kFileTimeUnixEpoch)) / 10000000;
}

std::string toUtf8(std::string_view text) {
  // Validation comes first because UTF-8 bytes would mostly also pass as Windows-1252 and be
  // encoded twice. A lone 0xE9 is not valid UTF-8, so it is converted and becomes the two bytes C3
  // A9.
  if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return std::string(text);
  gsize written = 0;
  gchar* converted = g_convert(text.data(), gssize(text.size()), "UTF-8", "WINDOWS-1252", nullptr,
                               &written, nullptr);
  if (!converted) {
    // Bytes that Windows-1252 leaves undefined: the Latin-1 reading never fails.
    converted = g_convert(text.data(), gssize(text.size()), "UTF-8", "ISO-8859-1", nullptr, &written, nullptr);
  }
  std::string out = converted ? std::string(converted, written) : std::string();
  g_free(converted);
  return out;
}

ULONG namedPropertyId(const GUID& set, ULONG kind, LONG id, const char* name) {
  using namespace named;
  if (kind == MNID_STRING) {
    // String names must match exactly, including case.
    if (set == PS_PUBLIC_STRINGS && name && std::strcmp(name, "Keywords") == 0) return Keywords;
    return 0;
  }
  if (kind != MNID_ID) return 0;
  if (set == PSETID_Common) {
    switch (id) {
      case 0x853A: return Contacts;
      case 0x8516: return CommonStart;
      case 0x8517: return CommonEnd;
    }
  } else if (set == PSETID_Address) {
    switch (id) {
      case 0x8005: return FileUnder;
      case 0x801A: return HomeAddress;
      case 0x801B: return WorkAddress;
      case 0x801C: return OtherAddress;
      case 0x8022: return PostalAddressId;
      case 0x802B: return Html;
    }
    // The three e-mail entries lie 0x10 apart in the set's own ids but are packed three to an
    // entry in the layer's. For 0x8093, n is 1 and base is 0x8092, so the id is base + 1 and the
    // result is emailAddress(1), 0x800E.
    for (int n = 0; n < 3; ++n) {
      const LONG base = 0x8082 + 0x10 * n;
      if (id == base) return emailAddressType(n);
      if (id == base + 1) return emailAddress(n);
      if (id == base + 2) return emailDisplayName(n);
    }
  } else if (set == PSETID_Appointment) {
    switch (id) {
      case 0x8208: return Location;
      case 0x820D: return AppointmentStartWhole;
      case 0x8223: return Recurring;
      case 0x8216: return RecurrenceState;
      case 0x8235: return ClipStart;
      case 0x8236: return ClipEnd;
      case 0x8234: return TimeZone;
      case 0x8232: return RecurrenceRefused;
    }
  } else if (set == PSETID_Task) {
    if (id == 0x8101) return TaskStatus;
  }
  // Unknown sets, and ids that no branch above matched, end here with 0.
  return 0;
}

}  // namespace mapi::provider
