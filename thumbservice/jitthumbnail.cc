// Just-in-time thumbnails.
#include "thumbservice/jitthumbnail.h"

#include "runtime/document.h"
#include "thumbservice/comobjects.h"
#include "thumbservice/thumbnailagent.h"
#include "thumbservice/thumbnailqueue.h"

#include <filesystem>
#include <memory>
#include <thread>

namespace {

// How long after the wait the launcher ends a maker that has not finished,
// and how long the stop then waits for the agent's thread.
constexpr int32_t kLaunchGrace = 1000;
constexpr DWORD kStopWait = 5000;

// The stored record of `key`: E_INVALIDARG when the store cannot be reached
// or does not hold the key, E_FAIL when its record cannot be read.
HRESULT loadRecord(BSTR key, std::unique_ptr<CLumoraDocument>* record) {
  _bstr_t xml;
  try {
    ILumoraStorageAccessorPtr store = createStorageAccessor();
    BSTR answer;
    if (store->getDocument(key, &answer) != S_OK) return E_INVALIDARG;
    xml = _bstr_t(answer);
  } catch (const _com_error&) {
    return E_INVALIDARG;
  }
  try {
    *record = std::make_unique<CLumoraDocument>(xml);
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

int16_t flagOf(const CLumoraDocument& record) {
  try {
    const std::string text = record.readPropertyValue("thumbnail-flag");
    size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != text.size() || value < INT16_MIN || value > INT16_MAX) return 0;
    return int16_t(value);
  } catch (...) {
    // An unreadable flag asks for nothing.
    return 0;
  }
}

// Runs one agent for the request and waits; true when it finished in time.
bool serve(const CThumbnailRequest& request) {
  HANDLE done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (!done) return false;
  auto* agent = new CThumbnailAgent(done, 0, false, int32_t(CJitThumbnail::kWait) + kLaunchGrace);
  CDaemon::ThreadHandles handles;
  if (agent->start(&handles) == 0) {
    delete agent;
    CloseHandle(done);
    return false;
  }
  agent->postRequest(request);
  const bool finished = WaitForSingleObject(done, CJitThumbnail::kWait) == WAIT_OBJECT_0;
  if (CDaemon::stop(&handles, kStopWait, false)) {
    CDaemon::closeHandles(&handles);
    delete agent;
    CloseHandle(done);
  } else {
    // Still inside the launch: freed once its thread has ended, not before.
    std::thread([agent, handles, done]() mutable {
      WaitForSingleObject(handles.thread, INFINITE);
      CDaemon::closeHandles(&handles);
      delete agent;
      CloseHandle(done);
    }).detach();
  }
  return finished;
}

}  // namespace

HRESULT CJitThumbnail::thumbnail(BSTR path) {
  std::unique_ptr<CLumoraDocument> record;
  if (HRESULT hr = loadRecord(path, &record); hr != S_OK) return hr;
  const int16_t flag = flagOf(*record);
  if (flag == 0 || flag == 1) return S_OK;

  CThumbnailRequest request;
  try {
    request.source = record->getProperty("key");
    request.destination = record->getThumbnailPath();
    request.id = record->getProperty("id");
    request.type = 1;
  } catch (...) {
    return E_FAIL;
  }
  record.reset();
  const bool finished = serve(request);

  // The record as it is now: the agent's update and any other change stay.
  try {
    std::unique_ptr<CLumoraDocument> current;
    if (loadRecord(path, &current) == S_OK) {
      current->setProperty("thumbnail-flag", finished ? "1" : "0");
      ComCheck(createStorageAccessor()->updateDocument(current->getXML()));
    }
  } catch (...) {
    // The outcome stands; the flag stays as the agent left it.
  }
  return finished ? S_OK : E_FAIL;
}

HRESULT CJitThumbnail::exists(BSTR path, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  std::unique_ptr<CLumoraDocument> record;
  if (HRESULT hr = loadRecord(path, &record); hr != S_OK) return hr;
  std::string thumbnail;
  try {
    thumbnail = record->getThumbnailPath();
  } catch (...) {
    return E_FAIL;
  }
  std::error_code error;
  *result = std::filesystem::exists(thumbnail, error) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
