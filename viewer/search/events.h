// The viewer's native events. An event source keeps one list per event; an
// entry binds one receiver object to one of its handlers. Hooking puts the
// entry at the head, so raising calls the most recently hooked handler
// first, synchronously on the raising thread. Unhooking a receiver removes
// every entry of that receiver from the list (a receiver hooked twice is
// called twice and unhooked once). All of it happens on the viewer's
// user-interface thread; a handler must not hook or unhook entries of the
// list being raised.
#pragma once

#include "viewer/search/lumorastream.h"

#include <forward_list>
#include <string>

class CSearchStatusInfo;

// Receivers are borrowed pointers: one must be unhooked before it is destroyed, or the next raise
// calls through a dangling pointer. Args has to repeat the handler's parameter list exactly, since
// Handler is built from it.
template <class Receiver, class... Args>
class CEventList {
 public:
  using Handler = void (Receiver::*)(Args...);

  // No check for duplicates. Hooking A and then B makes raise() call B before A.
  void hook(Receiver* receiver, Handler handler) { entries_.push_front({receiver, handler}); }
  // Compares the receiver's address only, so it does not matter which handler was hooked; an
  // unknown receiver changes nothing.
  void unhook(const Receiver* receiver) {
    entries_.remove_if([receiver](const Entry& e) { return e.receiver == receiver; });
  }
  // The arguments are passed on as lvalues and not moved, because the next entry needs them
  // intact. A handler that takes a string by value gets its own copy, while a reference parameter
  // shows all handlers the same object, including changes made by an earlier one.
  void raise(Args... args) const {
    for (const Entry& e : entries_) (e.receiver->*e.handler)(args...);
  }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    Receiver* receiver;
    Handler handler;
  };
  std::forward_list<Entry> entries_;
};

class CSearchEventSource;
class CSubstreamsEventSource;

// The empty defaults let a subclass override just the events it cares about, even though
// hookEvent() enters it into all five lists.
class CSearchEventReceiver {
 public:
  virtual void onSearch(int mode, int saved, bool docFilterOn, bool crmOn, CLumoraStream& stream) {}
  virtual void onQueryEval(int code, std::string message) {}
  virtual void onStreamChanged(int mode, int saved, CLumoraStream& stream) {}
  virtual void onQueryChanged(std::string query) {}
  virtual void onCatalogsChanged() {}
  // Destruction does not unhook anything; the source's unhookAll() has to be called while the
  // receiver is still alive.
  virtual ~CSearchEventReceiver() = default;

  // The five handlers to the source's five events.
  void hookEvent(CSearchEventSource& source);
};

// Same pattern as CSearchEventReceiver, with six events. Calling hookEvent() twice on one source
// makes each handler run twice per event.
class CSubstreamsEventReceiver {
 public:
  virtual void onStreamRenamed(std::string oldName, std::string newName) {}
  virtual void onStreamAdded(std::string name) {}
  virtual void onStreamDeleted(std::string name) {}
  virtual void onHomeChanged(std::string oldHome, std::string newHome) {}
  virtual void onToolbarChanged() {}
  virtual void onSubstreamsChanged() {}
  virtual ~CSubstreamsEventReceiver() = default;

  void hookEvent(CSubstreamsEventSource& source);
};

// Has no hookEvent() of its own; a receiver is entered through the source's hookStatusEvent().
class CMediatorEventReceiver {
 public:
  virtual void onStatus(int code, std::string text, CSearchStatusInfo& status) {}
  virtual ~CMediatorEventReceiver() = default;
};

class CSearchHistoryEventReceiver {
 public:
  virtual void onHistoryChange(int index) {}
  virtual ~CSearchHistoryEventReceiver() = default;
};

// Each event has its own list, so a receiver may hook some events and leave out others. The
// raising methods are public and return only after the last handler has run.
class CSearchEventSource {
 public:
  using Receiver = CSearchEventReceiver;
  virtual ~CSearchEventSource() = default;

  void searchEvent(int mode, int saved, bool docFilterOn, bool crmOn, CLumoraStream& stream) {
    search_.raise(mode, saved, docFilterOn, crmOn, stream);
  }
  void queryEvalEvent(int code, std::string message) { queryEval_.raise(code, message); }
  void queryChangedEvent(std::string query) { queryChanged_.raise(query); }
  void streamChangedEvent(int mode, int saved, CLumoraStream& stream) {
    streamChanged_.raise(mode, saved, stream);
  }
  void catalogsChangedEvent() { catalogsChanged_.raise(); }

  // The decltype fixes the handler type to a member of the receiver base class. Passing
  // &Receiver::onSearch is enough to reach a subclass's override, because calling a virtual
  // function through a member pointer still dispatches virtually.
  void hookSearchEvent(Receiver* r, decltype(&Receiver::onSearch) h) { search_.hook(r, h); }
  void hookQueryEvalEvent(Receiver* r, decltype(&Receiver::onQueryEval) h) { queryEval_.hook(r, h); }
  void hookQueryChangedEvent(Receiver* r, decltype(&Receiver::onQueryChanged) h) {
    queryChanged_.hook(r, h);
  }
  void hookStreamChangedEvent(Receiver* r, decltype(&Receiver::onStreamChanged) h) {
    streamChanged_.hook(r, h);
  }
  void hookCatalogsChangedEvent(Receiver* r, decltype(&Receiver::onCatalogsChanged) h) {
    catalogsChanged_.hook(r, h);
  }
  void unhookSearchEvent(const Receiver* r) { search_.unhook(r); }
  void unhookQueryEvalEvent(const Receiver* r) { queryEval_.unhook(r); }
  void unhookQueryChangedEvent(const Receiver* r) { queryChanged_.unhook(r); }
  void unhookStreamChangedEvent(const Receiver* r) { streamChanged_.unhook(r); }
  void unhookCatalogsChangedEvent(const Receiver* r) { catalogsChanged_.unhook(r); }
  // Also works for a receiver that hooked only some events, since unhooking from a list without it
  // does nothing. An event added to this class needs its line here too, or its entries would
  // outlive this call.
  void unhookAll(const Receiver* r) {
    unhookSearchEvent(r);
    unhookQueryEvalEvent(r);
    unhookQueryChangedEvent(r);
    unhookStreamChangedEvent(r);
    unhookCatalogsChangedEvent(r);
  }

 private:
  // The argument types mirror the receiver's methods one by one; changing a handler's signature
  // means changing its list here, or hook() no longer compiles.
  CEventList<Receiver, int, int, bool, bool, CLumoraStream&> search_;
  CEventList<Receiver, int, std::string> queryEval_;
  CEventList<Receiver, std::string> queryChanged_;
  CEventList<Receiver, int, int, CLumoraStream&> streamChanged_;
  CEventList<Receiver> catalogsChanged_;
};

class CSubstreamsEventSource {
 public:
  using Receiver = CSubstreamsEventReceiver;
  virtual ~CSubstreamsEventSource() = default;

  void streamRenamed(std::string oldName, std::string newName) { renamed_.raise(oldName, newName); }
  void streamAdded(std::string name) { added_.raise(name); }
  void streamDeleted(std::string name) { deleted_.raise(name); }
  void homeChanged(std::string oldHome, std::string newHome) { home_.raise(oldHome, newHome); }
  void toolbarChanged() { toolbar_.raise(); }
  void subtreamsChanged() { substreams_.raise(); }

  void hookStreamRenamed(Receiver* r, decltype(&Receiver::onStreamRenamed) h) { renamed_.hook(r, h); }
  void hookStreamAdded(Receiver* r, decltype(&Receiver::onStreamAdded) h) { added_.hook(r, h); }
  void hookStreamDeleted(Receiver* r, decltype(&Receiver::onStreamDeleted) h) { deleted_.hook(r, h); }
  void hookHomeChanged(Receiver* r, decltype(&Receiver::onHomeChanged) h) { home_.hook(r, h); }
  void hookToolbarChanged(Receiver* r, decltype(&Receiver::onToolbarChanged) h) { toolbar_.hook(r, h); }
  void hookSubstreamsChanged(Receiver* r, decltype(&Receiver::onSubstreamsChanged) h) {
    substreams_.hook(r, h);
  }
  void unhookStreamRenamed(const Receiver* r) { renamed_.unhook(r); }
  void unhookStreamAdded(const Receiver* r) { added_.unhook(r); }
  void unhookStreamDeleted(const Receiver* r) { deleted_.unhook(r); }
  void unhookHomeChanged(const Receiver* r) { home_.unhook(r); }
  void unhookToolbarChanged(const Receiver* r) { toolbar_.unhook(r); }
  void unhookSubstreamsChanged(const Receiver* r) { substreams_.unhook(r); }
  // Covers all six lists, so it undoes a hookEvent() completely, however often that was called.
  void unhookAll(const Receiver* r) {
    unhookStreamRenamed(r);
    unhookStreamAdded(r);
    unhookStreamDeleted(r);
    unhookHomeChanged(r);
    unhookToolbarChanged(r);
    unhookSubstreamsChanged(r);
  }

 private:
  CEventList<Receiver, std::string, std::string> renamed_;
  CEventList<Receiver, std::string> added_;
  CEventList<Receiver, std::string> deleted_;
  CEventList<Receiver, std::string, std::string> home_;
  CEventList<Receiver> toolbar_;
  CEventList<Receiver> substreams_;
};

class CMediatorEventSource {
 public:
  using Receiver = CMediatorEventReceiver;
  virtual ~CMediatorEventSource() = default;

  // status travels by non-const reference, so handlers work on the caller's object, which must
  // live until this call returns.
  void statusEvent(int code, std::string text, CSearchStatusInfo& status) { status_.raise(code, text, status); }
  void hookStatusEvent(Receiver* r, decltype(&Receiver::onStatus) h) { status_.hook(r, h); }
  void unhookStatusEvent(const Receiver* r) { status_.unhook(r); }

 private:
  CEventList<Receiver, int, std::string, CSearchStatusInfo&> status_;
};

class CSearchHistoryEventSource {
 public:
  using Receiver = CSearchHistoryEventReceiver;
  virtual ~CSearchHistoryEventSource() = default;

  void historyChangeEvent(int index) { history_.raise(index); }
  void hookHistoryChangeEvent(Receiver* r, decltype(&Receiver::onHistoryChange) h) {
    history_.hook(r, h);
  }
  void unhookHistoryChangeEvent(const Receiver* r) { history_.unhook(r); }

 private:
  CEventList<Receiver, int> history_;
};

// Defined down here because the body needs the complete source class, which is only
// forward-declared above the receiver. The base-class member pointers reach the overrides of the
// actual object through virtual dispatch.
inline void CSearchEventReceiver::hookEvent(CSearchEventSource& source) {
  source.hookSearchEvent(this, &CSearchEventReceiver::onSearch);
  source.hookQueryEvalEvent(this, &CSearchEventReceiver::onQueryEval);
  source.hookStreamChangedEvent(this, &CSearchEventReceiver::onStreamChanged);
  source.hookQueryChangedEvent(this, &CSearchEventReceiver::onQueryChanged);
  source.hookCatalogsChangedEvent(this, &CSearchEventReceiver::onCatalogsChanged);
}

// Must name the same six events as CSubstreamsEventSource::unhookAll(), so that one call undoes
// the other.
inline void CSubstreamsEventReceiver::hookEvent(CSubstreamsEventSource& source) {
  source.hookStreamRenamed(this, &CSubstreamsEventReceiver::onStreamRenamed);
  source.hookStreamAdded(this, &CSubstreamsEventReceiver::onStreamAdded);
  source.hookStreamDeleted(this, &CSubstreamsEventReceiver::onStreamDeleted);
  source.hookHomeChanged(this, &CSubstreamsEventReceiver::onHomeChanged);
  source.hookToolbarChanged(this, &CSubstreamsEventReceiver::onToolbarChanged);
  source.hookSubstreamsChanged(this, &CSubstreamsEventReceiver::onSubstreamsChanged);
}
