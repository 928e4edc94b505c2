// Enumerators of collections: IEnumVARIANT and the _NewEnum convention.
//
// Stands in for <oaidl.h>'s IEnumVARIANT and ATL's CComEnum over VARIANTs.
// A collection offers its items through the property "_NewEnum"
// (DISPID_NEWENUM), which answers an IUnknown that is asked for
// IEnumVARIANT; callers then walk it with Next, Skip, Reset and Clone.
//
// Across programs an enumerator is an ordinary object of the wire
// (ARCHITECTURE section 4), called by member name:
//   Next(u celt)  -> result: VT_ARRAY|VT_VARIANT, the items fetched (at
//                    most celt; fewer only at the end). The proxy asks in
//                    batches, so one Next of any size crosses as several.
//   Skip(u celt)  -> result: VT_BOOL, true when celt items were skipped
//   Reset()
//   Clone()       -> result: VT_UNKNOWN, a new enumerator at the same place
// The proxy gives back S_FALSE where the object would (the wire itself
// carries only S_OK).
#pragma once

#include "platform/com/object.h"

#include <memory>
#include <mutex>
#include <vector>

struct IEnumVARIANT : IUnknown {
  // Copies up to `celt` items into rgVar (each slot is overwritten) and
  // advances; *fetched (may be null) = how many. S_OK when celt came,
  // S_FALSE when fewer.
  virtual HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* fetched) = 0;
  // Advances by celt; S_FALSE when fewer were left (then at the end).
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  // A new enumerator over the same items, at the same place.
  virtual HRESULT Clone(IEnumVARIANT** copy) = 0;

 protected:
  ~IEnumVARIANT() = default;
};
inline constexpr IID IID_IEnumVARIANT = makeGuid("00020404-0000-0000-C000-000000000046");
COM_DECLARE_INTERFACE(IEnumVARIANT, IID_IEnumVARIANT)

constexpr DISPID DISPID_NEWENUM = -4;

namespace com {

namespace detail {
// Items per Next on the wire.
inline constexpr ULONG kEnumBatch = 256;

// The enumerator of a fixed list of items; clones share the list.
class CEnumVariant : public CComObjectRootEx<CComMultiThreadModel>, public IEnumVARIANT {
 public:
  BEGIN_COM_MAP(CEnumVariant)
  COM_INTERFACE_ENTRY(IEnumVARIANT)
  END_COM_MAP()

  HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (celt && !rgVar) return E_POINTER;
    std::lock_guard<std::mutex> hold(positionLock_);
    ULONG n = 0;
    for (; n < celt && position_ < items_->size(); ++n) rgVar[n] = (*items_)[position_++];
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    std::lock_guard<std::mutex> hold(positionLock_);
    const size_t left = items_->size() - position_;
    if (celt > left) {
      position_ = items_->size();
      return S_FALSE;
    }
    position_ += celt;
    return S_OK;
  }
  HRESULT Reset() override {
    std::lock_guard<std::mutex> hold(positionLock_);
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumVARIANT** copy) override;

  std::shared_ptr<const std::vector<VARIANT>> items_;
  size_t position_ = 0;
  std::mutex positionLock_;
};

inline HRESULT makeEnumVariant(std::shared_ptr<const std::vector<VARIANT>> items,
                               size_t position, IEnumVARIANT** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = nullptr;
  CComObject<CEnumVariant>* object = nullptr;
  HRESULT hr = CComObject<CEnumVariant>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  object->items_ = std::move(items);
  object->position_ = position;
  object->AddRef();
  *enumerator = object;
  return S_OK;
}

inline HRESULT CEnumVariant::Clone(IEnumVARIANT** copy) {
  std::lock_guard<std::mutex> hold(positionLock_);
  return makeEnumVariant(items_, position_, copy);
}
}  // namespace detail

// A new enumerator over a copy of `items` (interface values hold their own
// references), at its start, with one reference for the caller. It locks
// the module of the code that calls this, as the caller's objects do.
inline HRESULT createEnumVariant(std::vector<VARIANT> items, IEnumVARIANT** enumerator) {
  return detail::makeEnumVariant(std::make_shared<const std::vector<VARIANT>>(std::move(items)),
                                 0, enumerator);
}

// The enumerator of a collection: its "_NewEnum" property asked for
// IEnumVARIANT. The collection's own failure, or E_NOINTERFACE when what
// it answers is no enumerator.
HRESULT getNewEnum(IUnknown* collection, IEnumVARIANT** enumerator);

}  // namespace com
