// The exception family: kinds, defaults, codes and log forms.
#include "runtime/exceptions.h"

#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

template <class E>
std::string textOf(const E& e) {
  std::ostringstream s;
  s << e;
  return s.str();
}

TEST(ExceptionFamily, DocumentNotFoundIsAStorageAndABaseException) {
  try {
    throw CLumoraDocumentNotFoundException("{KEY}");
  } catch (const CLumoraStorageException& e) {
    EXPECT_EQ(textOf(e), "CLumoraStorageException Undefined exception, HRESULT 0xffffffff");
    EXPECT_EQ(textOf(static_cast<const CLumoraDocumentNotFoundException&>(e)),
              "CLumoraDocumentNotFoundException {KEY}");
  }
  try {
    throw CLumoraDocumentNotFoundException("{KEY}");
  } catch (const CLumoraException& e) {
    EXPECT_EQ(e.getCode(), -1);
  }
}

TEST(ExceptionFamily, DocumentAndStreamExceptionsStandAlone) {
  bool caughtAsBase = false, caughtAsOwn = false;
  try {
    try {
      throw CLumoraDocumentException("selectSingleNode failed", E_POINTER);
    } catch (const CLumoraException&) {
      caughtAsBase = true;
    }
  } catch (const CLumoraDocumentException& e) {
    caughtAsOwn = true;
    EXPECT_EQ(e.getCode(), E_POINTER);
    EXPECT_EQ(e.getMessage(), "selectSingleNode failed");
  }
  EXPECT_FALSE(caughtAsBase);
  EXPECT_TRUE(caughtAsOwn);

  const CLumoraStreamException stream(42);
  EXPECT_EQ(stream.getCode(), 42);
  EXPECT_EQ(stream.getMessage(), "");
}

TEST(ExceptionFamily, DefaultsAndCodes) {
  const struct {
    CLumoraException e;
    const char* message;
    LONG code;
    const char* codeText;
  } cases[] = {
      {CLumoraException(), "Undefined exception", -1, "-1"},
      {CLumoraException(7, "seven"), "seven", 7, "7"},
      {CLumoraStorageException("only a message"), "only a message", E_FAIL, "-2147467259"},
      {CLumoraStorageException("message first", E_INVALIDARG), "message first", E_INVALIDARG,
       "-2147024809"},
      {CLumoraStorageException(), "Undefined exception", -1, "-1"},
      {CLumoraKeyNotFoundException(), "Key Not Found", -1, "-1"},
      {CLumoraValueNotFoundException(), "Value Not Found", -1, "-1"},
      {CLumoraStopException(), "Stop!", -1, "-1"},
      {CLumoraRegistryException("regsvr failed"), "regsvr failed", -1, "-1"},
      {CLumoraTimeoutException("Timeout sending packet."), "Timeout sending packet.", -1, "-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.getMessage(), c.message);
    EXPECT_EQ(c.e.getCode(), c.code) << c.message;
    EXPECT_EQ(c.e.getCodeText(), c.codeText) << c.message;
  }
}

TEST(ExceptionFamily, LogForms) {
  EXPECT_EQ(textOf(CLumoraException(-2147467259, "x")), "CLumoraException -2147467259");
  EXPECT_EQ(textOf(CLumoraStorageException("CADOStore::insertDocument: Key too long")),
            "CLumoraStorageException CADOStore::insertDocument: Key too long, HRESULT 0x80004005");
  EXPECT_EQ(textOf(CLumoraStorageException("small", 0x1F)), "CLumoraStorageException small, HRESULT 0x1f");
  EXPECT_EQ(textOf(CLumoraDocumentNotFoundException("C:\\doc.txt")),
            "CLumoraDocumentNotFoundException C:\\doc.txt");
}

TEST(ExceptionFamily, KindsAreToldApartByTheirHandlers) {
  auto kindOf = [](auto thrower) -> std::string {
    try {
      thrower();
    } catch (const CLumoraStopException&) {
      return "stop";
    } catch (const CLumoraTimeoutException&) {
      return "timeout";
    } catch (const CLumoraKeyNotFoundException&) {
      return "key";
    } catch (const CLumoraStorageException&) {
      return "storage";
    } catch (const CLumoraException&) {
      return "base";
    }
    return "none";
  };
  EXPECT_EQ(kindOf([] { throw CLumoraStopException(); }), "stop");
  EXPECT_EQ(kindOf([] { throw CLumoraTimeoutException("t"); }), "timeout");
  EXPECT_EQ(kindOf([] { throw CLumoraKeyNotFoundException(); }), "key");
  EXPECT_EQ(kindOf([] { throw CLumoraDocumentNotFoundException("k"); }), "storage");
  EXPECT_EQ(kindOf([] { throw CLumoraValueNotFoundException(); }), "base");
  EXPECT_EQ(kindOf([] { throw CLumoraRegistryException("r"); }), "base");
}

}  // namespace
