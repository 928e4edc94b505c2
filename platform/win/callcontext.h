// The context in which the calling thread's COM apartment takes its calls.
//
// The COM layer names it for a single-threaded apartment (null otherwise);
// a thread that waits for another thread to answer (a cross-thread
// SendMessage of the window layer) iterates it, so that calls into its
// apartment are served meanwhile, as on Win32.
#pragma once

typedef struct _GMainContext GMainContext;

void SetThreadCallContext(GMainContext* context);
GMainContext* GetThreadCallContext();
