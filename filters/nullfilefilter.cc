/*
 * Hands out the loaded path as a single chunk, then end of chunks until the next Load. A failed
 * copy leaves m_done unset, so the chunk can be asked for again.
 */
#include "filters/nullfilefilter.h"

namespace qorfilters {

HRESULT CNullFileFilter::Load(const char* path) {
  m_path = path ? path : "";
  m_done = false;
  return S_OK;
}

HRESULT CNullFileFilter::GetChunk(SIMPLE_CHUNK* chunk) {
  try {
    if (!chunk) return E_POINTER;
    if (m_done) return FILTER_E_END_OF_CHUNKS;
    chunk->text = CoTaskMemStrdup(m_path.c_str());
    if (!chunk->text) return E_OUTOFMEMORY;
    m_done = true;
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace qorfilters
