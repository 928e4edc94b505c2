// Direct connections between programs (see wire.h): the listening side of
// this process and the calls its threads make. Not part of the layer's
// contract.
#pragma once

#include "platform/com/com.h"

#include <string>
#include <vector>

typedef struct _GVariant GVariant;
typedef struct sd_bus sd_bus;

namespace com::detail {

class Apartment;
class Bus;
struct Invocation;
struct DirectServer;
struct MarshalContext;

// Listens on a socket of this process in the runtime folder and reads every
// connection made to it on a thread of its own, handing the wire's calls to
// `bus` (Bus::serve). Null with *why set when it cannot.
DirectServer* startDirectServer(Bus* bus, std::string* why);
// "unix:path=<runtime>/com-<pid>".
const std::string& directAddress(const DirectServer* server);
// Closes the socket and removes its file (at the process's end).
void stopDirectServer(DirectServer* server);
// The connections that `apartment` (an STA, closing, on its thread) reads
// go back to the reading thread.
void directApartmentClosing(DirectServer* server, const Apartment* apartment);

// The answer to a call that came over a direct connection; frees the
// invocation. `body`: a tuple, floating or not, or null for none.
bool directWantsReply(const Invocation* invocation);
void returnDirect(Invocation* invocation, GVariant* body);
void returnDirectError(Invocation* invocation, const char* name, const std::string& text);
// An Invoke that came over a direct connection (its arguments left unread
// by the reader): its member, flags and arguments, read straight from the
// message. *unreadable when the message does not hold them.
HRESULT readDirectInvoke(Bus& bus, Invocation* invocation, const std::string& client,
                         const char** member, uint32_t* flags, std::vector<VARIANT>* args,
                         bool* unreadable);
// Answers such an Invoke with its values written straight into the reply;
// on failure the invocation is left for an error.
HRESULT returnDirectInvoke(Bus& bus, Invocation* invocation, VARIANT&& result,
                           std::vector<VARIANT>&& byref, MarshalContext& ctx);

// Whether this thread works on `connection` (a client's connection to this
// process) under the lock that every touch of it and its messages takes.
// For tests that watch the calls into sd-bus.
bool directConnectionHeld(const sd_bus* connection);

// A call to `owner` (a unique bus name) over this thread's connection to
// it, made first when needed. A thread of an STA serves calls into its
// apartment while it waits. A lost connection fails the call with
// RPC_S_SERVER_UNAVAILABLE and marks the owner's proxies dead.
HRESULT directCall(Bus& bus, const std::string& owner, const std::string& path,
                   const char* iface, const char* method, GVariant* params, GVariant** reply,
                   bool oneWay);
// The same for an Invoke, its values written into the call and read from
// the reply without GVariants between.
HRESULT directInvoke(Bus& bus, const std::string& owner, const std::string& path,
                     const char* member, WORD flags, std::vector<VARIANT>& args,
                     MarshalContext& ctx, bool oneWay, VARIANT* result,
                     std::vector<VARIANT>* byref);

}  // namespace com::detail
