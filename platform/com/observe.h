// A test's view of the calls this process makes to other programs. Calls
// between two programs go over a direct connection, which no bus monitor
// sees; a test that proves what a program calls, and in which order, asks
// the layer instead. Not for the product's own use.
#pragma once

#include <string>

typedef struct _GVariant GVariant;

namespace com {

struct ObservedCall {
  const std::string& destination;  // as addressed: a well-known or a unique bus name
  const std::string& path;
  const char* iface;
  const char* method;
  GVariant* params;  // the arguments' tuple, or null; read it, never keep it
};

class CallObserver {
 public:
  // On the calling thread, as the call leaves, whichever road it takes.
  virtual void sending(const ObservedCall& call) = 0;
  // On the calling thread, when a call that waited has its answer: `sender`
  // the unique bus name that gave it, `reply` its tuple.
  virtual void answered(const ObservedCall& call, const std::string& sender, GVariant* reply) = 0;

 protected:
  ~CallObserver() = default;
};

// Shows every call of this process, from any thread, to `observer` (null:
// to none). A call already under way may still reach the observer that was
// replaced: keep it alive for the process's life.
void observeCalls(CallObserver* observer);

}  // namespace com
