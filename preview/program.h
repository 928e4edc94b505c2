// The preview program's start-up and end, apart from `main` so that tests
// can run it.
#pragma once

namespace preview {

// The application entry: "AppID\{...}" named "qorPreview" and the key
// "AppID\qorPreview.EXE" that points at it.
inline constexpr const char* kAppId = "{3C1B5E74-92D0-4F6A-8E13-7A5D0C9B2F41}";
long registerApplication();
long unregisterApplication();

// Runs the program over its arguments and returns its exit code.
int run(int argc, char** argv);

}  // namespace preview
