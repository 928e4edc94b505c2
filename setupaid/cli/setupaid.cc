// setupaid [--size N] NAME [ARGUMENT...]: calls one export of
// libSetupAid.so as an installer's custom action would, for scripts.
// Prints the result on its first line, then each output text (or number)
// on a line of its own. Output buffers hold 4096 bytes unless --size says.
// Exit status 2 for an unknown name or arguments that do not fit it.
#include <dlfcn.h>
#include <stdint.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a command line into one call of a library function and prints what came back. The name is
// looked up in a table that gives its call shape; the shape fixes the number of arguments, the
// function type that the symbol is cast to and what is printed afterwards. Name and argument count
// are checked before the library is loaded, numeric arguments just before the call. The exit
// status tells about the command itself: 2 for bad usage, 1 when the library or symbol cannot be
// loaded, 0 once the call was made, whatever it answered.
int usage(const char* message) {
  fprintf(stderr, "setupaid: %s\nusage: setupaid [--size N] NAME [ARGUMENT...]\n", message);
  return 2;
}

// Accepts a decimal number that fills the whole text: "80" passes, while "", "80x" and 2147483648
// fail and leave *value as it was.
bool number(const char* text, int32_t* value) {
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for its own.
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (errno || !*text || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *value = int32_t(v);
  return true;
}

// An output buffer's text: up to its first zero, or all of it.
void printBuffer(const std::vector<char>& buffer) {
  // Text that fills the buffer has no terminating zero, so the search must stop at the buffer's
  // size.
  const size_t n = strnlen(buffer.data(), buffer.size());
  fwrite(buffer.data(), 1, n, stdout);
  fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  int32_t size = 4096;
  if (argc > 2 && strcmp(argv[1], "--size") == 0) {
    // Zero is allowed and means null buffers below; the upper limit is 16777216 bytes.
    if (!number(argv[2], &size) || size < 0 || size > (1 << 24)) return usage("bad --size");
    first = 3;
  }
  if (first >= argc) return usage("no export named");
  const std::string name = argv[first];
  std::vector<const char*> args(argv + first + 1, argv + argc);

  // Every shape of the twenty exports.
  enum Shape { kNone, kTwoBuffers, kRundll, kBuffer, kFourNumbers, kSite, kText, kTextBuffer,
               kNumberBuffer, kNumber };
  struct Export {
    const char* name;
    Shape shape;
  };
  static const Export kExports[] = {
      {"ChooseAccount", kTwoBuffers},      {"GetServicePack", kNone},
      {"IsNTWorkstation", kNone},          {"IsLumoraConfigured", kNone},
      {"IsLumoraConfiguredForMe", kNone},  {"Test", kRundll},
      {"exitLumora", kNone},               {"getLumoraInstallPath", kBuffer},
      {"getLumoraVersion", kFourNumbers},  {"CreateZRSWebServer", kSite},
      {"DeleteADsPath", kText},            {"GetADsGUID", kTextBuffer},
      {"GetWebServer", kNumberBuffer},     {"IsIIsInstalled", kNone},
      {"IsPortFree", kNumber},             {"IsXML3Installed", kNone},
      {"IsXML4Installed", kNone},          {"RemoveSecurityFromPath", kText},
      {"StartWebServer", kText},           {"StopWebServer", kText},
  };
  const Export* wanted = nullptr;
  for (const Export& e : kExports)
    if (name == e.name) wanted = &e;
  if (!wanted) return usage(("no export " + name).c_str());

  // Indexed by Shape, so the order must follow the enum: three arguments for kSite, one for each
  // shape after it, none before. Buffers and their sizes are supplied here and are not counted.
  static const size_t kArgumentCount[] = {0, 0, 0, 0, 0, 3, 1, 1, 1, 1};
  if (args.size() != kArgumentCount[wanted->shape])
    return usage(("wrong number of arguments for " + name).c_str());

  // RTLD_NOW resolves the library's functions at load time, so an unresolved one is reported here
  // and not in the middle of a call.
  void* library = dlopen("libSetupAid.so", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "setupaid: %s\n", dlerror());
    return 1;
  }
  void* entry = dlsym(library, wanted->name);
  if (!entry) {
    fprintf(stderr, "setupaid: %s\n", dlerror());
    return 1;
  }

  // Zero-filled, so an export that fails without touching its buffer prints as an empty line.
  std::vector<char> firstBuffer(size_t(size), 0), secondBuffer(size_t(size), 0);
  char* one = size ? firstBuffer.data() : nullptr;
  char* two = size ? secondBuffer.data() : nullptr;
  int32_t n = 0;
  int32_t result = 0;
  std::vector<std::string> printed;
  // dlsym returns a bare address, so nothing checks these casts; each must match the declaration
  // in setupaid.h.
  switch (wanted->shape) {
    case kNone:
      result = reinterpret_cast<int32_t (*)()>(entry)();
      break;
    case kTwoBuffers:
      result = reinterpret_cast<int32_t (*)(char*, int32_t, char*, int32_t)>(entry)(one, size, two,
                                                                                   size);
      break;
    case kRundll:
      result = reinterpret_cast<int32_t (*)(void*, void*, char*, int32_t)>(entry)(nullptr, nullptr,
                                                                                 nullptr, 0);
      break;
    case kBuffer:
      result = reinterpret_cast<int32_t (*)(char*, int32_t)>(entry)(one, size);
      break;
    case kFourNumbers: {
      // Starting from zero, parts that a failed call did not reach print as 0.
      int32_t parts[4] = {};
      result = reinterpret_cast<int32_t (*)(int32_t*, int32_t*, int32_t*, int32_t*)>(entry)(
          &parts[0], &parts[1], &parts[2], &parts[3]);
      for (int32_t part : parts) printed.push_back(std::to_string(part));
      break;
    }
    case kSite:
      if (!number(args[1], &n)) return usage("the port is no number");
      result = reinterpret_cast<int32_t (*)(const char*, int32_t, const char*, char*, int32_t)>(
          entry)(args[0], n, args[2], one, size);
      break;
    case kText:
      result = reinterpret_cast<int32_t (*)(const char*)>(entry)(args[0]);
      break;
    case kTextBuffer:
      result = reinterpret_cast<int32_t (*)(const char*, char*, int32_t)>(entry)(args[0], one, size);
      break;
    case kNumberBuffer:
      if (!number(args[0], &n)) return usage("the port is no number");
      result = reinterpret_cast<int32_t (*)(int32_t, char*, int32_t)>(entry)(n, one, size);
      break;
    case kNumber:
      if (!number(args[0], &n)) return usage("the argument is no number");
      result = reinterpret_cast<int32_t (*)(int32_t)>(entry)(n);
      break;
  }
  printf("%d\n", int(result));
  for (const std::string& line : printed) printf("%s\n", line.c_str());
  const bool oneBuffer = wanted->shape == kBuffer || wanted->shape == kSite ||
                         wanted->shape == kTextBuffer || wanted->shape == kNumberBuffer;
  if (oneBuffer || wanted->shape == kTwoBuffers) printBuffer(firstBuffer);
  if (wanted->shape == kTwoBuffers) printBuffer(secondBuffer);
  fflush(stdout);
  return 0;
}
