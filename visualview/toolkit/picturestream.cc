/*
 * Joins an archive stream to SDL's callbacks: the stream pointer sits in the context's hidden
 * data, where seek, read and close fetch it.
 */
#include "visualview/toolkit/picturestream.h"

#include "visualview/host/qdat.h"

namespace {

QDAT::Stream* streamOf(SDL_RWops* context) { return static_cast<QDAT::Stream*>(context->hidden.unknown.data1); }

int seekStream(SDL_RWops* context, int offset, int whence) {
  return static_cast<int>(streamOf(context)->seek(offset, whence));
}

int readStream(SDL_RWops* context, void* buffer, int size, int count) {
  return static_cast<int>(streamOf(context)->read(buffer, static_cast<long>(size) * count));
}

int writeStream(SDL_RWops*, const void*, int, int) { return -1; }

int closeStream(SDL_RWops* context) {
  delete streamOf(context);
  SDL_FreeRW(context);
  return 0;
}

}  // namespace

// Owns the stream from the call on: it is deleted even when no context can be allocated, so the
// caller must not use it after a null result.
SDL_RWops* archivePictureStream(QDAT::Stream* stream) {
  SDL_RWops* context = SDL_AllocRW();
  if (!context) {
    delete stream;
    return nullptr;
  }
  context->seek = seekStream;
  context->read = readStream;
  context->write = writeStream;
  context->close = closeStream;
  context->hidden.unknown.data1 = stream;
  return context;
}
