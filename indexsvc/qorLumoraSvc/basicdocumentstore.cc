/*
 * Places a hashtable-file document store where the installation settings say and commits each
 * change as it is made. Starting works out the folder and file name, then opens the path it built;
 * clearing closes that file, unlinks it and starts again. Document changes hold the monitor shared
 * while starting and clearing hold it exclusively, so no change runs while the file is being
 * replaced.
 */
#include "indexsvc/qorLumoraSvc/basicdocumentstore.h"

#include "indexsvc/qorLumoraSvc/service.h"
#include "platform/win/folders.h"
#include "runtime/files.h"
#include "runtime/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

CBasicDocumentStore::CBasicDocumentStore() = default;

CBasicDocumentStore::~CBasicDocumentStore() = default;

void CBasicDocumentStore::insertDocument(CLumoraDocument& document) {
  QOR::CSharedLock hold(monitor());
  // An exception here skips the commit and releases the lock on its way out.
  CLumoraStorage::insertDocument(document);
  CLumoraStorage::commit();
}

void CBasicDocumentStore::updateDocument(CLumoraDocument& document) {
  // Runs this class's insertDocument, which commits already.
  QOR::CSharedLock hold(monitor());
  CLumoraStorage::updateDocument(document);
  CLumoraStorage::commit();
}

void CBasicDocumentStore::removeDocument(const std::string& key) {
  QOR::CSharedLock hold(monitor());
  CLumoraStorage::removeDocument(key);
  CLumoraStorage::commit();
}

void CBasicDocumentStore::clear() {
  // One step for the other threads: they never see the store closed.
  QOR::CExclusiveLock hold(monitor());
  CLumoraStorage::clear();
  // Named with its class on purpose: this class's stop swallows a COM error, and the unlink would
  // then go ahead as if the file had closed.
  CLumoraStorage::stop();
  try {
    ::unlink(filePath_.c_str());
    // Takes the exclusive lock again on the same thread, so the monitor has to allow nesting. The
    // settings are read afresh, so the new path can differ from the one just unlinked.
    start();
  } catch (const _com_error&) {
  }
}

void CBasicDocumentStore::open(const std::string&) { throw CLumoraStorageException(); }

void CBasicDocumentStore::start() {
  QOR::CExclusiveLock hold(monitor());
  CSimpleLogger log("BDS", true, true, "");
  log.write("Basic Document Store - start\n");
  try {
    {
      IqorPropertiesPtr properties = qorlumorasvc::createSystemProperties();
      BSTR folder;
      ComCheck(properties->getApplicationDataPath(&folder));
      docsFolder_ = makePath(folder, "docs", "");
    }
    log.write("path: " + docsFolder_ + "\n");
    const DWORD attributes = GetFileAttributesW(docsFolder_.c_str());
    std::ostringstream line;
    line << "getfileattribute: " << std::hex << attributes << "\n";
    log.write(line.str());
    // The first test is needed: INVALID_FILE_ATTRIBUTES is 0xFFFFFFFF, which has the directory bit
    // set, so the bit test alone would take a missing folder for an existing one.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      log.write("directory does not exist\n");
      // Creates the last folder level only, open to the owner alone. A failure is just logged, and
      // start goes on to the open.
      if (::mkdir(docsFolder_.c_str(), 0700) != 0)
        log.write("error creating directory: " + docsFolder_ + "\n");
    }
    log.write("instantiating properties object\n");
    IqorPropertiesPtr properties = qorlumorasvc::createSystemProperties();
    log.write("looking for store\n");
    VARIANT element;
    ComCheck(properties->getXPath("/*/stores/storage[@class='documents' and @type='hashtable']",
                                  vtMissing, &element));
    const std::string text = _bstr_t(element);
    log.write("store xml: " + text + "\n");
    // loadXML reports bad XML by its result, not by throwing; raising the parse error here brings
    // it to the handler below.
    if (configuration->loadXML(text) != VARIANT_TRUE)
      _com_issue_errorex(configuration->get_parseError()->get_errorCode(),
                         configuration->get_parseError()->get_reason());
    log.write("loaded storage doc\n");
    const std::string name = _bstr_t(configuration->get_documentElement()->getAttribute("name"));
    log.write("storage name: " + name + "\n");
    filePath_ = makePath(docsFolder_, name, "");
    log.write("storage path: " + filePath_ + "\n");
  } catch (const _com_error& e) {
    std::ostringstream line;
    line << "start: " << e << "\n";
    log.write(line.str());
    throw CLumoraStorageException("CBasicDocumentStore::start: _com_error", e.Error());
  }
  // Outside the try, so a failed open keeps its own exception instead of being reported as a
  // settings error.
  openHashtable(filePath_, kBucketCount);
  log.write("end of log\n");
}

void CBasicDocumentStore::stop() {
  try {
    CLumoraStorage::stop();
  } catch (const _com_error&) {
  }
}
