// COM smart pointers.
//
// Stands in for comdef.h's _com_ptr_t (the IFooPtr of generated headers)
// and ATL's CComPtr / CComQIPtr. Each holds one reference and releases it
// when it goes. _com_ptr_t throws _com_error as comdef's does: operator->
// on a null pointer (E_POINTER) and the constructors that create an object
// when creation fails; its CreateInstance and QueryInterface return the
// HRESULT. CComPtr never throws.
#pragma once

#include "platform/com/com.h"

#include <memory>
#include <string>
#include <utility>

// p_ is either null or stands for exactly one reference this pointer must release. Each method
// below keeps that balance.
template <class I>
class _com_ptr_t {
 public:
  using Interface = I;

  _com_ptr_t() = default;
  _com_ptr_t(std::nullptr_t) {}
  // Takes a new reference (comdef's _com_ptr_t(I*) AddRefs too).
  _com_ptr_t(I* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  // With addRef false the pointer takes over a reference the caller already owns, and the caller
  // must not release it.
  _com_ptr_t(I* p, bool addRef) : p_(p) {
    if (p_ && addRef) p_->AddRef();
  }
  _com_ptr_t(const _com_ptr_t& o) : _com_ptr_t(o.p_) {}
  // The reference changes hands, so no count is touched and o is left null.
  _com_ptr_t(_com_ptr_t&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // From another interface: QueryInterface (null when not supported).
  template <class J>
  _com_ptr_t(const _com_ptr_t<J>& o) {
    if (o) o->QueryInterface(uuidof<I>(), reinterpret_cast<void**>(&p_));
  }
  // From a VARIANT holding an interface: QueryInterface; throws when the
  // VARIANT holds something else.
  explicit _com_ptr_t(const VARIANT& v) {
    // An empty or null VARIANT gives a null pointer, as does an interface VARIANT that holds null.
    // Only a wrong type or a refused QueryInterface throws.
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) return;
    if ((v.vt != VT_DISPATCH && v.vt != VT_UNKNOWN)) ComThrow(DISP_E_TYPEMISMATCH);
    if (v.punkVal) {
      HRESULT hr = v.punkVal->QueryInterface(uuidof<I>(), reinterpret_cast<void**>(&p_));
      if (FAILED(hr)) ComThrow(hr);
    }
  }
  // Creates the object; throws _com_error when that fails.
  explicit _com_ptr_t(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
    HRESULT hr = CreateInstance(clsid, outer, context);
    if (FAILED(hr)) ComThrow(hr);
  }
  explicit _com_ptr_t(const char* clsidOrProgId, IUnknown* outer = nullptr,
                      DWORD context = CLSCTX_ALL) {
    HRESULT hr = CreateInstance(clsidOrProgId, outer, context);
    if (FAILED(hr)) ComThrow(hr);
  }
  ~_com_ptr_t() { reset(); }

  _com_ptr_t& operator=(const _com_ptr_t& o) {
    if (this != std::addressof(o)) {
      I* old = std::exchange(p_, o.p_);
      // The new object is counted before the old one is released, as that release may destroy an
      // object that held the last other reference to the new one.
      if (p_) p_->AddRef();
      if (old) old->Release();
    }
    return *this;
  }
  _com_ptr_t& operator=(_com_ptr_t&& o) noexcept {
    // std::addressof is needed: a plain & on o would call operator& below, which releases what o
    // holds. Without the test, moving a pointer to itself would drop its object.
    if (this != std::addressof(o)) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  _com_ptr_t& operator=(I* p) {
    // Counted first because p may be the pointer already held: a count of 1 goes to 2 and back to
    // 1, where the other order would destroy the object before it is stored.
    if (p) p->AddRef();
    reset();
    p_ = p;
    return *this;
  }
  _com_ptr_t& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  template <class J>
  _com_ptr_t& operator=(const _com_ptr_t<J>& o) {
    // Goes through the converting constructor, so an object without this interface leaves the
    // pointer null and does not throw.
    return *this = _com_ptr_t(o);
  }

  HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer = nullptr,
                         DWORD context = CLSCTX_ALL) {
    // What was held is released before the creation, so it is gone even if that fails.
    reset();
    return CoCreateInstance(clsid, outer, context, uuidof<I>(), reinterpret_cast<void**>(&p_));
  }
  // A braced CLSID text or a ProgID.
  HRESULT CreateInstance(const char* clsidOrProgId, IUnknown* outer = nullptr,
                         DWORD context = CLSCTX_ALL) {
    CLSID clsid;
    HRESULT hr = CLSIDFromString(clsidOrProgId, &clsid);
    if (FAILED(hr)) {
      // Text that names no class empties the pointer too, just as a failed creation does.
      reset();
      return hr;
    }
    return CreateInstance(clsid, outer, context);
  }
  HRESULT CreateInstance(const std::string& clsidOrProgId, IUnknown* outer = nullptr,
                         DWORD context = CLSCTX_ALL) {
    return CreateInstance(clsidOrProgId.c_str(), outer, context);
  }

  template <class J>
  HRESULT QueryInterface(REFIID iid, J** out) const {
    // Reports null as an error code, where operator-> would throw.
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, reinterpret_cast<void**>(out));
  }
  HRESULT QueryInterface(REFIID iid, void** out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, out);
  }

  // Takes over the caller's reference without counting. As the held reference is released first, p
  // must come with one of its own.
  void Attach(I* p) {
    reset();
    p_ = p;
  }
  void Attach(I* p, bool addRef) {
    if (p && addRef) p->AddRef();
    Attach(p);
  }
  // Gives the reference to the caller, who must release it. The pointer is null afterwards.
  I* Detach() { return std::exchange(p_, nullptr); }
  // Releases the reference held (nothing when null).
  void Release() { reset(); }
  void AddRef() {
    if (!p_) ComThrow(E_POINTER);
    p_->AddRef();
  }

  I* GetInterfacePtr() const { return p_; }
  // Needs a pointer to be held: unlike operator*, it makes no check.
  I& GetInterfacePtrRef() { return *p_; }
  // Lends the pointer without counting it, so it is good only while something holds a reference.
  operator I*() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator!() const { return p_ == nullptr; }
  I* operator->() const {
    if (!p_) ComThrow(E_POINTER);
    return p_;
  }
  I& operator*() const {
    if (!p_) ComThrow(E_POINTER);
    return *p_;
  }
  // For out-parameters: releases what is held and gives the slot.
  I** operator&() {
    // The callee overwrites the slot without looking at it, so a reference left there would leak.
    reset();
    return &p_;
  }

  // Compares addresses only. Two interfaces of one object can differ here; CComPtr's IsEqualObject
  // compares identities.
  friend bool operator==(const _com_ptr_t& a, const _com_ptr_t& b) { return a.p_ == b.p_; }
  friend bool operator==(const _com_ptr_t& a, std::nullptr_t) { return a.p_ == nullptr; }
  friend bool operator==(const _com_ptr_t& a, I* b) { return a.p_ == b; }

 private:
  void reset() {
    // Nulls the member before releasing, so code run by the object's destruction finds this
    // pointer already empty.
    if (I* old = std::exchange(p_, nullptr)) old->Release();
  }
  I* p_ = nullptr;
};

// _COM_SMARTPTR_TYPEDEF(IPersist) declares IPersistPtr.
#define _COM_SMARTPTR_TYPEDEF(I) using I##Ptr = _com_ptr_t<I>

// Keeps one reference like _com_ptr_t but makes no null check in operator-> and operator*: test
// the pointer first. p is public, and &x.p gives the slot without the release that &x performs.
template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(std::nullptr_t) {}
  CComPtr(T* p) : p(p) {
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr& o) : CComPtr(o.p) {}
  CComPtr(CComPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ~CComPtr() { Release(); }

  // Self-assignment needs no test, as the assignment from T* counts the new reference before it
  // releases the old.
  CComPtr& operator=(const CComPtr& o) { return *this = o.p; }
  CComPtr& operator=(CComPtr&& o) noexcept {
    if (this != std::addressof(o)) {
      Release();
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  CComPtr& operator=(T* q) {
    if (q) q->AddRef();
    Release();
    p = q;
    return *this;
  }

  HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr,
                           DWORD context = CLSCTX_ALL) {
    Release();
    return ::CoCreateInstance(clsid, outer, context, uuidof<T>(), reinterpret_cast<void**>(&p));
  }
  HRESULT CoCreateInstance(const char* clsidOrProgId, IUnknown* outer = nullptr,
                           DWORD context = CLSCTX_ALL) {
    CLSID clsid;
    HRESULT hr = CLSIDFromString(clsidOrProgId, &clsid);
    // Text that names no class returns before anything is released, so the object held stays,
    // unlike in _com_ptr_t.
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, outer, context);
  }
  template <class Q>
  HRESULT QueryInterface(Q** out) const {
    if (!p) return E_POINTER;
    return p->QueryInterface(uuidof<Q>(), reinterpret_cast<void**>(out));
  }
  // The caller gets a reference of its own to release. A null pointer is copied as null with S_OK.
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p;
    if (p) p->AddRef();
    return S_OK;
  }
  void Attach(T* q) {
    Release();
    p = q;
  }
  T* Detach() { return std::exchange(p, nullptr); }
  void Release() {
    // Nulled before the release, so calling this again, or from the object's own destruction, does
    // nothing more.
    if (T* old = std::exchange(p, nullptr)) old->Release();
  }
  bool IsEqualObject(IUnknown* other) const;

  operator T*() const { return p; }
  T* operator->() const { return p; }
  T& operator*() const { return *p; }
  T** operator&() {
    Release();
    return &p;
  }
  bool operator!() const { return p == nullptr; }

  T* p = nullptr;
};

template <class T>
bool CComPtr<T>::IsEqualObject(IUnknown* other) const {
  if (!p && !other) return true;
  if (!p || !other) return false;
  // COM requires an object to give the same IUnknown pointer each time it is asked, so comparing
  // these two settles whether both interfaces belong to one object.
  CComPtr<IUnknown> a, b;
  p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a.p));
  other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b.p));
  return a.p == b.p;
}

// A CComPtr that takes any interface pointer by QueryInterface.
template <class T>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() = default;
  // A pointer already of type T is only counted; QueryInterface is for the other types.
  CComQIPtr(T* q) : CComPtr<T>(q) {}
  CComQIPtr(IUnknown* q) {
    // An object without the interface leaves p null, and no error is reported, so test the pointer
    // afterwards. The this-> is required because p belongs to a base that depends on T.
    if (q) q->QueryInterface(uuidof<T>(), reinterpret_cast<void**>(&this->p));
  }
  CComQIPtr& operator=(IUnknown* q) {
    this->Release();
    if (q) q->QueryInterface(uuidof<T>(), reinterpret_cast<void**>(&this->p));
    return *this;
  }
};

// Needed because with T as IUnknown the two pointer constructors of the general template would
// have the same signature. This one still asks by QueryInterface, so it holds the object's
// identity pointer.
template <>
class CComQIPtr<IUnknown> : public CComPtr<IUnknown> {
 public:
  CComQIPtr() = default;
  CComQIPtr(IUnknown* q) {
    if (q) q->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&this->p));
  }
  CComQIPtr& operator=(IUnknown* q) {
    Release();
    if (q) q->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&this->p));
    return *this;
  }
};
