// The shot of the stream view's hidden mode: a short sound from the view's
// resource archive, loaded on first use and played asynchronously through
// SDL's audio. Every failure (no archive, no entry, no audio) is silent.
#pragma once

// Starts the sound; false when it could not be played.
bool playHiddenSound();
// How many times the sound started (tests).
int hiddenSoundPlays();
// Closes the audio and frees the sound.
void freeHiddenSound();
