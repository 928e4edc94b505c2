// The system's exception family.
//
// Errors of the system's own code travel as these exceptions inside a
// program (thrown by value, caught by reference); COM boundaries turn them
// into HRESULTs. Every kind carries a message and a numeric code.
// `CLumoraException` and the kinds derived from it are caught by a handler
// for `CLumoraException`; `CLumoraDocumentException` and
// `CLumoraStreamException` stand alone and are not. The base is
// deliberately not polymorphic and is not a std::exception, so a handler for
// std::exception never takes one of these.
#pragma once

#include "platform/win/types.h"

#include <string>

class CLumoraException {
 public:
  CLumoraException() = default;
  CLumoraException(LONG code, std::string message) : message_(std::move(message)), code_(code) {}

  const std::string& getMessage() const { return message_; }
  LONG getCode() const { return code_; }
  // The code as decimal text (-1 gives "-1", E_FAIL "-2147467259").
  std::string getCodeText() const;

 private:
  std::string message_ = "Undefined exception";
  LONG code_ = -1;
};

// A failure of a document store; the code is an HRESULT.
class CLumoraStorageException : public CLumoraException {
 public:
  CLumoraStorageException() = default;
  explicit CLumoraStorageException(std::string message)
      : CLumoraException(E_FAIL, std::move(message)) {}
  // Message first, unlike the base.
  CLumoraStorageException(std::string message, LONG code)
      : CLumoraException(code, std::move(message)) {}
  CLumoraStorageException(const CLumoraStorageException&) = default;
  CLumoraStorageException& operator=(const CLumoraStorageException&) = default;
  virtual ~CLumoraStorageException() = default;
};

class CLumoraDocumentNotFoundException : public CLumoraStorageException {
 public:
  explicit CLumoraDocumentNotFoundException(std::string key) : key_(std::move(key)) {}
  const std::string& getKey() const { return key_; }

 private:
  std::string key_;
};

// Failures of registration work.
class CLumoraRegistryException : public CLumoraException {
 public:
  using CLumoraException::CLumoraException;
  explicit CLumoraRegistryException(std::string message)
      : CLumoraException(-1, std::move(message)) {}
};

// A key missing from a keyed storage.
class CLumoraKeyNotFoundException : public CLumoraException {
 public:
  CLumoraKeyNotFoundException() : CLumoraException(-1, "Key Not Found") {}
  using CLumoraException::CLumoraException;
};

// A value missing from a keyed storage.
class CLumoraValueNotFoundException : public CLumoraException {
 public:
  CLumoraValueNotFoundException() : CLumoraException(-1, "Value Not Found") {}
  using CLumoraException::CLumoraException;
};

// A wait that ran out.
class CLumoraTimeoutException : public CLumoraException {
 public:
  using CLumoraException::CLumoraException;
  explicit CLumoraTimeoutException(std::string message)
      : CLumoraException(-1, std::move(message)) {}
};

// A wait that ended because a stop event was set.
class CLumoraStopException : public CLumoraException {
 public:
  CLumoraStopException() : CLumoraException(-1, "Stop!") {}
  using CLumoraException::CLumoraException;
};

// A failed DOM call of the document record; the code is the COM error's
// HRESULT.
class CLumoraDocumentException {
 public:
  CLumoraDocumentException(std::string message, HRESULT code)
      : code_(code), message_(std::move(message)) {}
  virtual ~CLumoraDocumentException() = default;
  HRESULT getCode() const { return code_; }
  const std::string& getMessage() const { return message_; }

 private:
  HRESULT code_;
  std::string message_;
};

// A failure inside the stream document.
class CLumoraStreamException {
 public:
  explicit CLumoraStreamException(LONG code) : code_(code) {}
  explicit CLumoraStreamException(std::string message, LONG code = E_FAIL)
      : code_(code), message_(std::move(message)) {}
  virtual ~CLumoraStreamException() = default;
  LONG getCode() const { return code_; }
  const std::string& getMessage() const { return message_; }

 private:
  LONG code_;
  std::string message_;
};

// ATL's exception object: an HRESULT. The time-text readers throw it for a
// time the C library rejects.
class CAtlException {
 public:
  explicit CAtlException(HRESULT hr = E_FAIL) : m_hr(hr) {}
  operator HRESULT() const { return m_hr; }
  HRESULT m_hr;
};
