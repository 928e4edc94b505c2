// The second process of the identifier tests: opens an item by the hex
// entry and store identifiers that the first process read and exits 0 when
// its subject is the one expected.
//   platform_mail_openid_child <library> <entry hex> <store hex> <subject>
#include "mapiclient.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  try {
    mailtest::MapiClient client(argv[1]);
    IUnknown* object = client.openById(argv[2], argv[3]);
    if (!object) return 3;
    const std::string subject = client.text(static_cast<IMessage*>(object), PR_SUBJECT_A);
    object->Release();
    if (subject != argv[4]) {
      std::fprintf(stderr, "subject \"%s\"\n", subject.c_str());
      return 4;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 5;
  }
  return 0;
}
