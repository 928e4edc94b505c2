// The simple file filter adapter with plug-ins of this test (and the null
// file filter), served from this process's class table.
#include "filters/nullfilefilter.h"
#include "filters/properties.h"
#include "filters/regutil.h"
#include "filters/simplefilteradapter.h"
#include "filters_env.h"

#include "platform/com/module.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <deque>

namespace {

using namespace qorfilters;

// One step of the script. A chunk carries either text or a value, and the unused pointer stays
// null.
struct PlannedChunk {
  const char* name;  // null: the contents
  GUID set;
  const char* text;   // a text chunk
  const char* value;  // a VT_LPWSTR value chunk
  ULONG breakType;
};

// The chunks the scripted plug-in hands out, set by each test.
std::deque<PlannedChunk> g_plan;
// The path of the last Load, kept so that a test can see what the adapter passed on.
std::string g_loaded;

constexpr CLSID CLSID_ScriptedPlugin = makeGuid("5C0E5C0E-0000-4000-8000-00000000AB01");

// Plays back g_plan: each GetChunk takes the front entry, so a plan is used up as it is read and
// the test can refill it while the filter is still alive.
class CScriptedPlugin : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CScriptedPlugin, &CLSID_ScriptedPlugin>,
                        public ISimpleFileFilter {
 public:
  BEGIN_COM_MAP(CScriptedPlugin)
    COM_INTERFACE_ENTRY(ISimpleFileFilter)
  END_COM_MAP()
  HRESULT Load(const char* path) override {
    g_loaded = path;
    return S_OK;
  }
  HRESULT GetChunk(SIMPLE_CHUNK* chunk) override {
    if (g_plan.empty()) return FILTER_E_END_OF_CHUNKS;
    PlannedChunk p = g_plan.front();
    g_plan.pop_front();
    chunk->breakType = p.breakType;
    chunk->propertySet = p.set;
    // Strings are handed out as CoTaskMem copies because the receiver frees them, while the plan's
    // own pointers may be literals. Fields that the plan leaves null are not written, so the chunk
    // keeps what the caller put there.
    if (p.name) chunk->name = CoTaskMemStrdup(p.name);
    if (p.text) chunk->text = CoTaskMemStrdup(p.text);
    if (p.value) {
      chunk->value = static_cast<PROPVARIANT*>(CoTaskMemAlloc(sizeof(PROPVARIANT)));
      // The fresh memory has undefined contents, so it is initialized before the type and the
      // string are set.
      PropVariantInit(chunk->value);
      chunk->value->vt = VT_LPWSTR;
      chunk->value->pwszVal = CoTaskMemStrdup(p.value);
    }
    return S_OK;
  }
};

// The module and its object map offer both plug-ins from this process, so the adapter can create
// them by class id without a built library.
CComModule g_module;
BEGIN_OBJECT_MAP(g_objects)
OBJECT_ENTRY(CLSID_ScriptedPlugin, CScriptedPlugin)
OBJECT_ENTRY(CLSID_NullFileFilter, CNullFileFilter)
END_OBJECT_MAP()

class SimpleFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filterstest::root();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The initializer of a static local runs once per process, so the classes are registered for
    // the first test only, while COM is initialized and released around each one.
    static const bool registered [[maybe_unused]] = [] {
      g_module.Init(g_objects);
      return SUCCEEDED(g_module.RegisterClassObjects(CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE));
    }();
    choose(".plug", guidToString(CLSID_ScriptedPlugin));
    choose(".nul", guidToString(CLSID_NullFileFilter));
    // A test that stopped early may have left entries behind, which the next one would read as its
    // own.
    g_plan.clear();
  }
  void TearDown() override { CoUninitialize(); }

  // Names the plug-in for an extension by writing its class id as a string to the key the adapter
  // consults. The extension includes its dot.
  static void choose(const std::string& extension, const std::string& plugin) {
    reg::writeString(HKEY_LOCAL_MACHINE,
                     "Software\\QOR\\Lumora\\Filters\\SimpleFileFilterAdapter\\" + extension,
                     nullptr, plugin);
  }

  // Creates an adapter, loads the path and initializes it, ready for GetChunk. The returned
  // pointer holds the reference, so the object outlives this helper.
  CComPtr<IFilter> adapter(const std::string& path, HRESULT expected = S_OK) {
    CComObject<CSimpleFileFilterAdapter>* object = nullptr;
    EXPECT_EQ(CComObject<CSimpleFileFilterAdapter>::CreateInstance(&object), S_OK);
    CComPtr<IFilter> filter(object);
    EXPECT_EQ(object->Load(path.c_str(), STGM_READ), expected);
    ULONG flags = 0;
    EXPECT_EQ(filter->Init(0, 0, nullptr, &flags), S_OK);
    EXPECT_EQ(flags, IFILTER_FLAGS_OLE_PROPERTIES);
    return filter;
  }
};

TEST_F(SimpleFilterTest, TextAndNamedValueChunks) {
  // The break types are chosen for the checks below: 2 is the end of a sentence, 7 is outside the
  // valid range, and 1 is the end of a word.
  g_plan = {{nullptr, GUID{}, "hello", nullptr, 2},
            {"Title", GUID{}, nullptr, "The title", 7},
            {"Rating", GUID{}, nullptr, "five", 1}};
  CComPtr<IFilter> filter = adapter("/some/file.plug");
  EXPECT_EQ(g_loaded, "/some/file.plug");
  char buffer[10];
  ULONG n = sizeof buffer;
  PROPVARIANT* value = nullptr;
  // Before the first GetChunk there is no current chunk, so neither text nor a value can be
  // fetched.
  EXPECT_EQ(filter->GetText(&n, buffer), FILTER_E_NO_TEXT);
  EXPECT_EQ(filter->GetValue(&value), FILTER_E_NO_VALUES);

  STAT_CHUNK stat;
  ASSERT_EQ(filter->GetChunk(&stat), S_OK);
  EXPECT_EQ(stat.idChunk, 1u);
  EXPECT_EQ(stat.flags, CHUNK_TEXT);
  EXPECT_EQ(stat.breakType, CHUNK_EOS);
  EXPECT_EQ(stat.attribute.guidPropSet, PSGUID_STORAGE);
  EXPECT_EQ(stat.attribute.psProperty.propid, PID_STG_CONTENTS);
  n = sizeof buffer;
  // "hello" fits into the ten bytes, so the first call already marks it as the last text. The call
  // after it finds the chunk used up.
  ASSERT_EQ(filter->GetText(&n, buffer), FILTER_S_LAST_TEXT);
  EXPECT_EQ(std::string(buffer, n), "hello");
  n = sizeof buffer;
  EXPECT_EQ(filter->GetText(&n, buffer), FILTER_E_NO_MORE_TEXT);

  // A known name in the system's table: by id; an invalid break type: EOS.
  ASSERT_EQ(filter->GetChunk(&stat), S_OK);
  EXPECT_EQ(stat.idChunk, 2u);
  EXPECT_EQ(stat.flags, CHUNK_VALUE);
  EXPECT_EQ(stat.breakType, CHUNK_EOS);
  EXPECT_EQ(stat.attribute.guidPropSet, kLumoraPropertySet);
  EXPECT_EQ(stat.attribute.psProperty.ulKind, PRSPEC_PROPID);
  EXPECT_EQ(stat.attribute.psProperty.propid, 11u);
  ASSERT_EQ(filter->GetValue(&value), S_OK);
  EXPECT_STREQ(value->pwszVal, "The title");
  // The caller owns the value: PropVariantClear frees the string inside, then the structure itself
  // is freed.
  PropVariantClear(value);
  CoTaskMemFree(value);
  EXPECT_EQ(filter->GetValue(&value), FILTER_E_NO_MORE_VALUES);

  // An unknown name: a named property of the system set, whose name stays
  // valid while the caller still works on the chunk.
  ASSERT_EQ(filter->GetChunk(&stat), S_OK);
  EXPECT_EQ(stat.breakType, CHUNK_EOW);
  EXPECT_EQ(stat.attribute.guidPropSet, kLumoraPropertySet);
  // The kind decides which union member is valid, so it must be a name before the pointer is read
  // further down.
  ASSERT_EQ(stat.attribute.psProperty.ulKind, PRSPEC_LPWSTR);
  ASSERT_EQ(filter->GetValue(&value), S_OK);
  PropVariantClear(value);
  CoTaskMemFree(value);
  EXPECT_EQ(filter->GetValue(&value), FILTER_E_NO_MORE_VALUES);
  // Churn the heap: a freed name would be overwritten.
  for (int i = 0; i < 100; ++i) CoTaskMemFree(CoTaskMemStrdup("XXXXXX"));
  // The pointer still belongs to the adapter. It has to survive the fetched value and the heap
  // churn, up to the next GetChunk.
  EXPECT_STREQ(stat.attribute.psProperty.lpwstr, "Rating");

  EXPECT_EQ(filter->GetChunk(&stat), FILTER_E_END_OF_CHUNKS);
}

TEST_F(SimpleFilterTest, ValuesTheCallerDoesNotFetchAreFreed) {
  CComPtr<IFilter> filter = adapter("/some/file.plug");
  const std::string big(4096, 'v');
  // Bytes in use on the heap, measured after the adapter and the big string exist, so that only
  // the rounds add to it.
  const size_t before = mallinfo2().uordblks;
  for (int round = 0; round < 500; ++round) {
    // One filter serves all the rounds: having reported the end, it asks the plug-in again and
    // gets the refilled plan.
    g_plan = {{"Subject", GUID{}, nullptr, big.c_str(), 2}};
    STAT_CHUNK stat;
    ASSERT_EQ(filter->GetChunk(&stat), S_OK);
    // GetValue is never called, so moving on has to free the value still held from the chunk
    // before.
    ASSERT_EQ(filter->GetChunk(&stat), FILTER_E_END_OF_CHUNKS);
  }
  // 500 leaked values would hold two megabytes.
  EXPECT_LT(mallinfo2().uordblks, before + 512 * 1024);
}

TEST_F(SimpleFilterTest, TheNullFilterGivesThePathAndAMissingPluginFailsLoad) {
  CComPtr<IFilter> filter = adapter("/docs/file.nul");
  STAT_CHUNK stat;
  ASSERT_EQ(filter->GetChunk(&stat), S_OK);
  char buffer[64];
  ULONG n = sizeof buffer;
  ASSERT_EQ(filter->GetText(&n, buffer), FILTER_S_LAST_TEXT);
  // The plug-in's only text is the path it was given; the file need not exist.
  EXPECT_EQ(std::string(buffer, n), "/docs/file.nul");
  EXPECT_EQ(filter->GetChunk(&stat), FILTER_E_END_OF_CHUNKS);

  CComObject<CSimpleFileFilterAdapter>* object = nullptr;
  ASSERT_EQ(CComObject<CSimpleFileFilterAdapter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> unchosen(object);
  // No plug-in was chosen for this extension, so Load fails. The object is made by hand here
  // because the helper compares with one exact result and goes on to Init.
  EXPECT_TRUE(FAILED(object->Load("/docs/file.unchosen", STGM_READ)));
  // Without a plug-in GetChunk answers with an error of its own, not with the end of the chunks,
  // so the failure can't pass for an empty document.
  EXPECT_EQ(unchosen->GetChunk(&stat), E_POINTER);
}

}  // namespace
