// CDocumentActivitySink on a source of the same process that fires
// _IDocumentActivityEvents through its connection point.
#include "viewer/shell/documentactivitysink.h"
#include "viewer/shell/tests/activitysource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using activitytest::CSource;

// Keeps each text in arrival order, so a test can compare both the count and the contents.
struct Recorder : CDocumentActivityListener {
  std::vector<std::string> texts;
  void onDocumentActivity(const std::string& xml) override { texts.push_back(xml); }
};

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // S_OK exactly: a thread that already has COM open would get S_FALSE, so an unbalanced earlier
    // test shows up here.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CComObject<CSource>* source = nullptr;
    ASSERT_EQ(CComObject<CSource>::CreateInstance(&source), S_OK);
    source_ = source;
    // CreateInstance returns an object whose reference count is still zero. This takes the first
    // reference, and source_ stays valid only as long as holder_ has it.
    holder_ = source->GetUnknown();
  }
  void TearDown() override {
    // Released by hand because the member's own destructor runs after TearDown, when COM is
    // already closed.
    holder_.Release();
    CoUninitialize();
  }
  CSource* source_ = nullptr;
  CComPtr<IUnknown> holder_;
};

TEST_F(SinkTest, EventsReachTheListenerUntilItIsCleared) {
  Recorder recorder;
  auto* sink = new CDocumentActivitySink;
  sink->listener = &recorder;
  ASSERT_EQ(sink->advise(holder_), S_OK);
  const std::string batch = "<document-activity><document-state path='/a' reason='0'/></document-activity>";
  source_->Fire_documentActivity(batch);
  // An empty text is an event like any other: it makes the second entry, so the size stays 2 when
  // "late" is fired.
  source_->Fire_documentActivity("");
  EXPECT_EQ(recorder.texts, (std::vector<std::string>{batch, ""}));

  // Cleared before the unadvise: an event still on its way reaches nobody.
  sink->listener = nullptr;
  source_->Fire_documentActivity("late");
  EXPECT_EQ(recorder.texts.size(), 2u);
  EXPECT_EQ(sink->unadvise(holder_), S_OK);
  // A second unadvise has nothing to do.
  EXPECT_EQ(sink->unadvise(holder_), S_OK);
  // The sink does not destroy itself on its last Release, so the test that made it deletes it,
  // after the unadvise.
  delete sink;
  // Nothing fires into the deleted sink.
  EXPECT_NO_FATAL_FAILURE(source_->Fire_documentActivity("after"));
}

TEST_F(SinkTest, ReferenceCountingIsTheOwners) {
  CDocumentActivitySink sink;
  // The count reads 1 whatever is called, even after one Release more than there were AddRefs, so
  // a sink can live on the stack.
  EXPECT_EQ(sink.AddRef(), 1u);
  EXPECT_EQ(sink.Release(), 1u);
  EXPECT_EQ(sink.Release(), 1u);
  const struct {
    const IID* iid;
    HRESULT hr;
  } cases[] = {{&IID_IUnknown, S_OK},
               {&IID_IDispatch, S_OK},
               {&DIID__IDocumentActivityEvents, S_OK},
               {&IID_IConnectionPointContainer, E_NOINTERFACE}};
  for (const auto& c : cases) {
    // Reset on each pass, so a refused interface must leave it null and a granted one must set it.
    void* object = nullptr;
    EXPECT_EQ(sink.QueryInterface(*c.iid, &object), c.hr);
    EXPECT_EQ(object != nullptr, c.hr == S_OK);
  }
  EXPECT_EQ(sink.advise(nullptr), E_POINTER);
}

TEST_F(SinkTest, TheEventArrivesThroughIDispatchInvoke) {
  Recorder recorder;
  CDocumentActivitySink sink;
  sink.listener = &recorder;
  VARIANT argument;
  argument.vt = VT_BSTR;
  argument.bstrVal = "<document-activity/>";
  DISPPARAMS params{&argument, nullptr, 1, 0};
  // Called without any advise: one positional argument under dispatch id 1 is enough for the text
  // to reach the listener.
  EXPECT_EQ(sink.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(recorder.texts, (std::vector<std::string>{"<document-activity/>"}));
}

}  // namespace
