// Built into the viewer library and into its HTML module.
#include "platform/docview/viewer/document.h"

#include <algorithm>

namespace docview {

std::vector<Chunk> chunkText(const std::string& text, size_t limit) {
  std::vector<Chunk> chunks;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + limit);
    if (end < text.size()) {
      const size_t lineEnd = text.rfind('\n', end - 1);
      if (lineEnd != std::string::npos && lineEnd >= at) end = lineEnd + 1;
    }
    chunks.push_back(Chunk{uint32_t(at), text.substr(at, end - at)});
    at = end;
  }
  return chunks;
}

}  // namespace docview
