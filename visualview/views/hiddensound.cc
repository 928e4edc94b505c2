/*
 * Plays a short WAV from an archive through SDL, with one buffer and one play position shared by
 * the caller and the audio callback. The first play decodes the sound and opens the device; later
 * plays just rewind the position. The device then stays open, delivering silence once the sound
 * has ended, until the free call closes it.
 */
#include "visualview/views/hiddensound.h"

#include "visualview/host/qdat.h"
#include "visualview/toolkit/imagecache.h"

#include <SDL/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr char kSoundEntry[] = "images/qnugtohs.wav";

Uint8* g_sound = nullptr;
Uint32 g_soundLength = 0;
bool g_audioOpen = false;
std::atomic<Uint32> g_position{0};
std::atomic<int> g_plays{0};

// Runs on SDL's audio thread. With 100 bytes left and 4096 asked for, it copies 100 and zeroes
// 3996; past the end it only zeroes.
void fill(void*, Uint8* stream, int length) {
  const Uint32 at = g_position.load();
  const Uint32 left = at < g_soundLength ? g_soundLength - at : 0;
  const Uint32 n = std::min<Uint32>(left, Uint32(length));
  if (n) memcpy(stream, g_sound + at, n);
  if (Uint32(length) > n) memset(stream + n, 0, size_t(length) - n);
  g_position.store(at + n);
}

// The sound from the archive, once; a missing entry is tried again next time.
bool loadSound(SDL_AudioSpec* spec) {
  static SDL_AudioSpec loaded;
  if (g_sound) {
    *spec = loaded;
    return true;
  }
  try {
    QDAT::Archive archive(viewDataFolder() + "qorLumoraQ.dat", false);
    std::unique_ptr<QDAT::Stream> entry(archive.openEntry(kSoundEntry));
    if (!entry) return false;
    // Whole into memory: the sound is small and the loader seeks about.
    std::string bytes;
    char chunk[4096];
    for (long n; (n = entry->read(chunk, sizeof chunk)) > 0;) bytes.append(chunk, size_t(n));
    entry->close();
    SDL_RWops* stream = SDL_RWFromConstMem(bytes.data(), int(bytes.size()));
    if (!stream) return false;
    // The 1 makes SDL close the stream, on failure too. `bytes` must outlive this call, as the
    // stream reads it in place.
    if (!SDL_LoadWAV_RW(stream, 1, &loaded, &g_sound, &g_soundLength)) return false;
  } catch (const std::exception&) {
    return false;
  }
  *spec = loaded;
  return true;
}

}  // namespace

bool playHiddenSound() {
  SDL_AudioSpec spec;
  if (!loadSound(&spec)) return false;
  if (!g_audioOpen) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    spec.callback = &fill;
    spec.userdata = nullptr;
    if (SDL_OpenAudio(&spec, nullptr) != 0) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      return false;
    }
    g_audioOpen = true;
  }
  // The lock keeps the callback out, so its closing store cannot overwrite the rewind.
  SDL_LockAudio();
  g_position.store(0);
  SDL_UnlockAudio();
  SDL_PauseAudio(0);
  ++g_plays;
  return true;
}

int hiddenSoundPlays() { return g_plays.load(); }

void freeHiddenSound() {
  // The device closes first because the callback reads the buffer freed below.
  if (g_audioOpen) {
    SDL_CloseAudio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    g_audioOpen = false;
  }
  if (g_sound) SDL_FreeWAV(g_sound);
  g_sound = nullptr;
  g_soundLength = 0;
}
