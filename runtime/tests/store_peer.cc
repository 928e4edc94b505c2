// A second program on a Jet document store, for the tests of stores that
// several programs use at once. Exits 0 when every write it made reads back
// as written, 1 otherwise (the reason on stderr).
//
//   runtime_store_peer write <store> <prefix> <count> <rounds>
//       inserts <count> records "<prefix><n>", then updates each of them
//       <rounds> times (the updates count towards compaction); the last
//       update gives the title "update <rounds>".
//   runtime_store_peer follow <store> <prefix> <ready file> <go file>
//       opens the store and creates <ready file>; then inserts and reads
//       back records until <go file> exists; then writes and reads back 100
//       more and checks every record it wrote.
#include "runtime/exceptions.h"
#include "runtime/jetstore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void writeAndCheck(CJetADOStore& store, const std::string& key, const std::string& title) {
  CLumoraDocument document(key);
  document.setProperty("title", title);
  store.insertDocument(document);
  if (store.getDocument(key).getProperty("title") != title)
    throw CLumoraStorageException("read back a different title for " + key);
}

void checkAll(CJetADOStore& store, const std::string& prefix, int count, const std::string& title) {
  for (int i = 0; i < count; ++i) {
    const std::string key = prefix + std::to_string(i);
    if (store.getDocument(key).getProperty("title") != title)
      throw CLumoraStorageException("wrong title for " + key);
  }
}

int write(const std::string& path, const std::string& prefix, int count, int rounds) {
  CJetADOStore store;
  store.open(path);
  for (int i = 0; i < count; ++i) writeAndCheck(store, prefix + std::to_string(i), "inserted");
  const std::string last = "update " + std::to_string(rounds);
  for (int round = 1; round <= rounds; ++round) {
    for (int i = 0; i < count; ++i) {
      CLumoraDocument document(prefix + std::to_string(i));
      document.setProperty("title", "update " + std::to_string(round));
      store.updateDocument(document);
    }
  }
  checkAll(store, prefix, count, rounds > 0 ? last : "inserted");
  store.stop();
  return 0;
}

int follow(const std::string& path, const std::string& prefix, const std::string& ready,
           const std::string& go) {
  CJetADOStore store;
  store.open(path);
  std::ofstream(ready) << "ready\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int written = 0;
  while (!exists(go)) {
    if (std::chrono::steady_clock::now() > deadline) throw CLumoraStorageException("no go file");
    writeAndCheck(store, prefix + std::to_string(written++), "peer");
    usleep(2000);
  }
  for (int i = 0; i < 100; ++i) writeAndCheck(store, prefix + std::to_string(written++), "peer");
  checkAll(store, prefix, written, "peer");
  store.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "write" && argc == 6)
      return write(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
    if (mode == "follow" && argc == 6) return follow(argv[2], argv[3], argv[4], argv[5]);
    std::fprintf(stderr, "usage: %s write|follow ...\n", argv[0]);
    return 2;
  } catch (const CLumoraDocumentNotFoundException& e) {
    std::fprintf(stderr, "not found: %s\n", e.getKey().c_str());
  } catch (const CLumoraStorageException& e) {
    std::fprintf(stderr, "%s, code %08x\n", e.getMessage().c_str(), unsigned(e.getCode()));
  } catch (const CLumoraDocumentException& e) {
    std::fprintf(stderr, "%s, code %08x\n", e.getMessage().c_str(), unsigned(e.getCode()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return 1;
}
