// The view's start on its thread, once SDL's video runs: the shared
// services (roster, heartbeat, cursors, document-state workers, image
// precache), the settings the views read, and the root frame; and the
// shutdown that mirrors it when the loop ends.
#pragma once

#include <SDL/SDL.h>

#include <string>

class CImageBackground;
class CRootFrame;

// Builds the root frame on `screen` (the main frame unless a factory was
// set) after starting the shared services; the frame is prepared, not drawn.
// Also settles what the documents read: the user's mail folder (settings
// server), the view's MIME types object, and the application-data folder
// of the thumbnail files (the installation's settings), for the process.
CRootFrame* initView(SDL_Surface* screen);
// Stops what initView started; the frame is already gone.
void shutdownView();

// The user's background override, as initView read it.
void setBackgroundOverride(const std::string& imagePath, bool overrideSkin);
// With the override on and its file present, the override's picture in
// place of `picture` (which is then freed); else `picture`.
SDL_Surface* loadBackgroundOverride(SDL_Surface* picture);
// A new image background of the view's picture: stretched or tiled by the
// skin's style text, or by the user's setting while the override is on.
CImageBackground* readBackgroundStyle(SDL_Surface* picture, const std::string& style);

// The user settings' attribute at a path, or `fallback` on any failure
// (the settings server unreachable included).
std::string readUserAttribute(const std::string& xpath, const std::string& attribute, const std::string& fallback);
// The user settings' value at an XPath ("/*/view/@cards"), or `fallback`
// on any failure.
std::string readUserXPath(const std::string& xpath, const std::string& fallback);
// False when the settings server could not store it.
bool writeUserAttribute(const std::string& xpath, const std::string& attribute, const std::string& value);
