// One object of another program's class that a process's calls share while
// they come, instead of one per call: each creation goes through the bus
// daemon and wakes the server's bus thread, and each release is one more
// call, for an object that keeps nothing between calls. The object is let
// go after `keepFor` without a use, so that the server holds nothing of
// this process while the calls are quiet (and may end).
//
// A kept object whose server has ended since (RPC_E_DISCONNECTED, or
// RPC_S_SERVER_UNAVAILABLE when the call finds the ending) is replaced once
// and the call made again, as a new object per call would have answered. A
// call that fails otherwise, or a new object that fails, gives its result
// as it is; an owner whose object may be spent by other failures names them
// (`spent`).
#pragma once

#include "platform/com/com.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class CKeptObjectBase {
 public:
  static constexpr std::chrono::milliseconds kKeepFor{2000};

 protected:
  // `drop`, called under `lock()` on the keeper's thread (in the
  // multithreaded apartment) once `keepFor` has passed without a use, hands
  // over the kept object, which is let go there once the lock is free.
  CKeptObjectBase(std::chrono::milliseconds keepFor, std::function<std::shared_ptr<void>()> drop);
  ~CKeptObjectBase();
  CKeptObjectBase(const CKeptObjectBase&) = delete;
  CKeptObjectBase& operator=(const CKeptObjectBase&) = delete;

  // A use begins and ends (both under `lock()`): the object stays until the
  // last use has ended and `keepFor` has passed.
  void begin();
  void end();
  std::mutex& lock();

 private:
  struct Keeper;
  std::shared_ptr<Keeper> keeper_;
};

// The kept object itself, made before the keeper that lets it go.
template <class Ptr>
struct CKeptObjectHolder {
  // Shared with the keeper's thread.
  std::shared_ptr<Ptr> object_ = std::make_shared<Ptr>();
};

template <class Ptr>
class CKeptObject : private CKeptObjectHolder<Ptr>, public CKeptObjectBase {
  using CKeptObjectHolder<Ptr>::object_;

 public:
  static bool serverEnded(HRESULT hr) {
    return hr == RPC_E_DISCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE;
  }

  explicit CKeptObject(const CLSID& clsid, std::chrono::milliseconds keepFor = kKeepFor,
                       bool (*spent)(HRESULT) = serverEnded)
      : CKeptObjectBase(keepFor,
                        [object = object_] {
                          return std::shared_ptr<void>(std::make_shared<Ptr>(std::move(*object)));
                        }),
        clsid_(clsid),
        spent_(spent) {}

  // `body(const Ptr&)` makes the call and gives its HRESULT. `made`, when
  // given, tells whether there was an object to call (false: the creation's
  // result is returned).
  template <class Body>
  HRESULT call(Body&& body, bool* made = nullptr) {
    for (int attempt = 0;; ++attempt) {
      Ptr object;
      bool kept = false;
      HRESULT hr = take(object, kept);
      if (made) *made = SUCCEEDED(hr);
      if (SUCCEEDED(hr)) hr = body(object);
      const bool gone = FAILED(hr) && spent_(hr);
      {
        std::lock_guard<std::mutex> hold(lock());
        // A new object's failure is the call's own answer: it stays kept.
        if (gone && kept && object_->GetInterfacePtr() == object.GetInterfacePtr())
          *object_ = nullptr;
        end();
      }
      if (!(gone && kept && attempt == 0)) return hr;
    }
  }

 private:
  // Begins a use (ended by `call`) even when the creation fails.
  HRESULT take(Ptr& object, bool& kept) {
    std::lock_guard<std::mutex> hold(lock());
    begin();
    kept = bool(*object_);
    if (!kept) {
      Ptr made;
      HRESULT hr = made.CreateInstance(clsid_, nullptr, CLSCTX_ALL);
      if (FAILED(hr)) return hr;
      *object_ = made;
    }
    object = *object_;
    return S_OK;
  }

  CLSID clsid_;
  bool (*spent_)(HRESULT);
};
