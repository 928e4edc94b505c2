// The object side inside one process: reference counting and identity,
// aggregation, module locks, class factories and connection points.
#include "platform/com/module.h"
#include "platform/com/object.h"
#include "platform/com/tests/calculator.h"

#include <gtest/gtest.h>

namespace {

using CCalculator = CCalculatorT<&CLSID_Calculator>;

// The count comes from Release's return value after a matching AddRef, so the object is left as it
// was: with one owner it goes from 1 to 2 and back, and 1 is returned. COM means that return value
// for testing only. The pointer must not be null.
ULONG refCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

TEST(ObjectTest, IdentityAndInterfaces) {
  CComPtr<ICalculator> calculator;
  ASSERT_EQ(CCalculator::CreateInstance(&calculator.p), S_OK);
  EXPECT_EQ(refCount(calculator), 1u);
  CComPtr<IUnknown> viaCalculator, viaGreeter;
  CComPtr<IGreeter> greeter;
  ASSERT_EQ(calculator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaCalculator.p)),
            S_OK);
  ASSERT_EQ(calculator.QueryInterface(&greeter.p), S_OK);
  ASSERT_EQ(greeter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaGreeter.p)), S_OK);
  // COM identity: asking any interface of one object for IID_IUnknown must give the same pointer,
  // so the two raw pointers are compared directly.
  EXPECT_EQ(viaCalculator.p, viaGreeter.p);
  EXPECT_TRUE(calculator.IsEqualObject(greeter));
  // The default IDispatch is the first dual interface's.
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(greeter->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p)), S_OK);
  // The query went through the greeter, yet the answer must be the IDispatch inside ICalculator.
  EXPECT_EQ(dispatch.p, static_cast<IDispatch*>(calculator.p));
  // Apartment objects are not agile; free-threaded ones are.
  IUnknown* agile = nullptr;
  EXPECT_EQ(calculator->QueryInterface(IID_IAgileObject, reinterpret_cast<void**>(&agile)),
            E_NOINTERFACE);
  // The pointer was null before the refused query and must still be null after it.
  EXPECT_EQ(agile, nullptr);
  CComPtr<ICalculator> free;
  // The outer parentheses keep the macro from splitting its argument at the comma between the
  // template arguments.
  ASSERT_EQ((CCalculatorT<&CLSID_FreeCalculator, CComMultiThreadModel>::CreateInstance(&free.p)),
            S_OK);
  ASSERT_EQ(free->QueryInterface(IID_IAgileObject, reinterpret_cast<void**>(&agile)), S_OK);
  agile->Release();
  EXPECT_EQ(calculator->QueryInterface(IID_ICallback, reinterpret_cast<void**>(&agile)),
            E_NOINTERFACE);
}

// An outer object that aggregates a calculator.
class Outer final : public IUnknown {
 public:
  // IUnknown is answered here, which makes the outer object the identity of the whole aggregate.
  // Other interfaces come from the inner object, so `inner` must be set before one is asked for.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(iid, object);
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, because the tests keep this object on the stack. The count
  // starts at 1 for the test itself.
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
  // Holds the reference that _CreateInstance returns, which the test gives back by hand.
  IUnknown* inner = nullptr;
};

TEST(ObjectTest, AggregatedObjectDelegatesItsIdentity) {
  Outer outer;
  // The reference returned here counts on the inner object alone, so outer.refs stays at 1.
  ASSERT_EQ(CCalculator::_CreateInstance(&outer, IID_IUnknown,
                                         reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  // The inner object hands out nothing but its own IUnknown to an aggregate.
  void* wrong = nullptr;
  EXPECT_EQ(CCalculator::_CreateInstance(&outer, IID_ICalculator, &wrong),
            CLASS_E_NOAGGREGATION);

  ICalculator* calculator = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_ICalculator, reinterpret_cast<void**>(&calculator)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the interface's reference is the outer object's
  IUnknown* identity = nullptr;
  // The inner object's interface passes the question back to the outer one. The outer count goes
  // from 2 to 3, and identity->Release() returns it to 2.
  ASSERT_EQ(calculator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  LONG sum = 0;
  ASSERT_EQ(calculator->add(1, 2, &sum), S_OK);
  EXPECT_EQ(sum, 3);
  calculator->Release();
  EXPECT_EQ(outer.refs, 1u);
  // Goes last, since the calculator interface released above belongs to the inner object.
  outer.inner->Release();
}

TEST(ObjectTest, NotAggregatableClassRefusesAnOuterObject) {
  class CLonely : public CComObjectRootEx<CComSingleThreadModel>,
                  public CComCoClass<CLonely, &CLSID_Echo>,
                  public IDispatchImpl<ICallback> {
   public:
    DECLARE_NOT_AGGREGATABLE(CLonely)
    BEGIN_COM_MAP(CLonely)
    COM_INTERFACE_ENTRY(ICallback)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    HRESULT ping(BSTR text, BSTR* answer) override {
      *answer = text;
      return S_OK;
    }
  };
  Outer outer;
  void* object = nullptr;
  EXPECT_EQ(CLonely::_CreateInstance(&outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  // The same class is created without an outer object, so the refusal above was due to the outer
  // object alone.
  EXPECT_EQ(CLonely::_CreateInstance(nullptr, IID_ICallback, &object), S_OK);
  static_cast<IUnknown*>(object)->Release();
}

TEST(ModuleTest, ObjectsAndServerLocksHoldTheModule) {
  CComModule module;
  LONG forwarded = 0;
  // Both handlers return the new count. They capture `forwarded` by reference, so it has to
  // outlive their use.
  module.setLockHandlers([&] { return ++forwarded; }, [&] { return --forwarded; });
  {
    CComPtr<ICalculator> one, two;
    ASSERT_EQ(CCalculator::CreateInstance(&one.p), S_OK);
    ASSERT_EQ(CCalculator::CreateInstance(&two.p), S_OK);
    EXPECT_EQ(module.GetLockCount(), 2);
    EXPECT_EQ(forwarded, 2);
  }
  EXPECT_EQ(module.GetLockCount(), 0);
  EXPECT_EQ(forwarded, 0);

  BEGIN_OBJECT_MAP(map)
  OBJECT_ENTRY(CLSID_Calculator, CCalculator)
  END_OBJECT_MAP()
  ASSERT_EQ(module.Init(map, nullptr, &LIBID_ComTestLib), S_OK);
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(module.GetClassObject(CLSID_Calculator, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory.p)),
            S_OK);
  void* none = nullptr;
  // CLSID_Solo has no entry in the map given to Init, so there is no factory for it.
  EXPECT_EQ(module.GetClassObject(CLSID_Solo, IID_IClassFactory, &none),
            CLASS_E_CLASSNOTAVAILABLE);
  // A class factory itself does not hold the module; LockServer does.
  EXPECT_EQ(module.GetLockCount(), 0);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(module.GetLockCount(), 1);
  // Brings the count back to 0, so the 1 seen after the next creation is the object's own lock.
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  CComPtr<ICalculator> made;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICalculator, reinterpret_cast<void**>(&made.p)),
            S_OK);
  EXPECT_EQ(module.GetLockCount(), 1);
  made.Release();
  EXPECT_EQ(module.GetLockCount(), 0);
}

// Writes each event as text into one list, so the order between ticks and the closing done can be
// checked too. tick(1, "tick 1") becomes "1 tick 1".
class CSink : public CComObjectRootEx<CComSingleThreadModel>,
              public IDispatchImpl<_ICalculatorEvents> {
 public:
  BEGIN_COM_MAP(CSink)
  COM_INTERFACE_ENTRY(_ICalculatorEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT tick(LONG n, BSTR text) override {
    heard.push_back(std::to_string(n) + " " + text);
    return S_OK;
  }
  HRESULT done() override {
    heard.push_back("done");
    return S_OK;
  }
  std::vector<std::string> heard;
};

TEST(ConnectionPointTest, SinksHearEventsUntilUnadvised) {
  CComPtr<ICalculator> calculator;
  ASSERT_EQ(CCalculator::CreateInstance(&calculator.p), S_OK);
  CComQIPtr<IConnectionPointContainer> container(calculator.p);
  ASSERT_TRUE(container);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID__ICalculatorEvents, &point.p), S_OK);
  IID iid{};
  ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID__ICalculatorEvents);
  CComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(point->GetConnectionPointContainer(&back.p), S_OK);
  // Compares identities, not interface pointers: the container that the point leads back to must
  // be the calculator itself.
  EXPECT_TRUE(CComPtr<IUnknown>(back.p).IsEqualObject(calculator));
  CComPtr<IConnectionPoint> none;
  EXPECT_EQ(container->FindConnectionPoint(IID_ICallback, &none.p), CONNECT_E_NOCONNECTION);

  CComObject<CSink>* sink = nullptr;
  ASSERT_EQ(CComObject<CSink>::CreateInstance(&sink), S_OK);
  // CreateInstance on CComObject returns an object with a count of 0. This pointer takes the first
  // reference and must do so before Advise, which adds and later drops its own.
  CComPtr<IUnknown> holdSink(sink->GetUnknown());
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(holdSink, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(refCount(holdSink), 2u);  // the connection point holds it
  ASSERT_EQ(calculator->fireEvents(2), S_OK);
  // The list is complete as soon as fireEvents returns, because inside one process the sink is
  // called directly and nothing has to be pumped.
  EXPECT_EQ(sink->heard, (std::vector<std::string>{"1 tick 1", "2 tick 2", "done"}));

  ASSERT_EQ(point->Unadvise(cookie), S_OK);
  // A cookie is good for one Unadvise; the second finds no connection.
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(refCount(holdSink), 1u);
  ASSERT_EQ(calculator->fireEvents(1), S_OK);
  // Had the sink still been connected, fireEvents(1) would have added one tick and one done,
  // making 5.
  EXPECT_EQ(sink->heard.size(), 3u);

  // A sink without the event interface cannot connect.
  CComPtr<ICalculator> other;
  ASSERT_EQ(CCalculator::CreateInstance(&other.p), S_OK);
  // A calculator serves as the unsuitable sink here, as it does not offer _ICalculatorEvents.
  EXPECT_EQ(point->Advise(other, &cookie), CONNECT_E_CANNOTCONNECT);
}

}  // namespace
