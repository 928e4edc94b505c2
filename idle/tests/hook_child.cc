// A second process of the session that tries to create the idle hook:
// exits 0 when it got none, 1 when it did.
#include "idle/idle.h"

int main() {
  CIdleHook* hook = CIdleHook::createIdleHook();
  const int result = hook ? 1 : 0;
  delete hook;
  return result;
}
