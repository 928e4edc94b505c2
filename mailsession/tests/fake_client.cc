// A Simple MAPI client library that answers as the test tells it, for what
// the mail layer never does: a listing that fails half-way, a log-on the
// client refuses, a user who cancels. Built with and without MAPISendMail.
//
// The file that $MAILTEST_FAKE_CLIENT names holds lines "key value":
//   messages N        MAPIFindNext lists "m1" .. "mN"
//   findnext-fail K   the K-th MAPIFindNext (from 1) answers MAPI_E_FAILURE
//   send R            the next MAPISendMail answers R (one line per call;
//                     SUCCESS_SUCCESS once they are used up)
// Every call is appended as a line to the same path + ".calls".
#include "platform/mail/mapidefs.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Script {
  int messages = 0;
  int findNextFail = 0;
  std::vector<ULONG> sends;
};

std::string control() {
  const char* path = std::getenv("MAILTEST_FAKE_CLIENT");
  return path ? path : "";
}

Script script() {
  Script s;
  std::ifstream in(control());
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == "messages") s.messages = int(value);
    else if (key == "findnext-fail") s.findNextFail = int(value);
    else if (key == "send") s.sends.push_back(ULONG(value));
  }
  return s;
}

void record(const std::string& line) {
  if (control().empty()) return;
  std::ofstream out(control() + ".calls", std::ios::app);
  out << line << "\n";
}

int findNextCalls = 0;
[[maybe_unused]] size_t sendCalls = 0;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ULONG MAPIFreeBuffer(void* buffer) {
  std::free(buffer);
  return 0;
}

__attribute__((visibility("default"))) ULONG MAPILogon(ULONG_PTR, const char*, const char*, FLAGS flags, ULONG,
                                                       LHANDLE* session) {
  record("MAPILogon " + std::to_string(flags));
  *session = 7;
  return SUCCESS_SUCCESS;
}

__attribute__((visibility("default"))) ULONG MAPILogoff(LHANDLE, ULONG_PTR, FLAGS, ULONG) {
  record("MAPILogoff");
  return SUCCESS_SUCCESS;
}

__attribute__((visibility("default"))) ULONG MAPIFindNext(LHANDLE, ULONG_PTR, const char*, const char* seed, FLAGS,
                                                          ULONG, char* messageID) {
  const Script s = script();
  if (++findNextCalls == s.findNextFail) return MAPI_E_FAILURE;
  const int last = seed && seed[0] == 'm' ? std::atoi(seed + 1) : 0;
  if (last >= s.messages) return MAPI_E_NO_MESSAGES;
  std::strcpy(messageID, ("m" + std::to_string(last + 1)).c_str());
  return SUCCESS_SUCCESS;
}

__attribute__((visibility("default"))) ULONG MAPIReadMail(LHANDLE, ULONG_PTR, const char*, FLAGS, ULONG,
                                                          MapiMessage** message) {
  *message = static_cast<MapiMessage*>(std::calloc(1, sizeof(MapiMessage)));
  return SUCCESS_SUCCESS;
}

#ifndef FAKE_CLIENT_WITHOUT_SEND
__attribute__((visibility("default"))) ULONG MAPISendMail(LHANDLE, ULONG_PTR, MapiMessage* message, FLAGS flags,
                                                          ULONG) {
  std::ostringstream line;
  line << "MAPISendMail " << flags << " subject=" << (message->lpszSubject ? message->lpszSubject : "")
       << " recipients=" << message->nRecipCount;
  if (message->nRecipCount)
    line << " name=" << message->lpRecips[0].lpszName << " address=" << message->lpRecips[0].lpszAddress
         << " class=" << message->lpRecips[0].ulRecipClass;
  line << " files=" << message->nFileCount;
  if (message->nFileCount) line << " path=" << message->lpFiles[0].lpszPathName;
  line << " body=" << (message->lpszNoteText ? message->lpszNoteText : "");
  record(line.str());
  const Script s = script();
  return sendCalls < s.sends.size() ? s.sends[sendCalls++] : SUCCESS_SUCCESS;
}
#endif
}
