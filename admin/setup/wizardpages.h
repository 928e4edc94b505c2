// The pages of the configuration wizard's sheet. Each is a CConfigPage: it
// holds the working and the typical document and, asked for its choices
// (updateConfiguration), writes them into the working document, or in
// express mode its typical defaults into the typical document. Their
// typical defaults never need a window, so the express installation
// without pages calls the same functions.
#pragma once

#include "admin/setup/configpage.h"
#include "admin/setup/foldertree.h"
#include "admin/setup/pimmodel.h"
#include "admin/settings/folderselection.h"

#include <memory>
#include <string>
#include <vector>

// The dialog number of the first e-mail page, recorded by the sheet when
// it adds the pages (204 with a mail client, 205 without).
int firstEmailPageId();
void setFirstEmailPageId(int id);

// The help folder's start page, which the pages' links open.
std::string helpStartPage();

// The welcome page.
class CConfigWelcome : public CConfigPage {
 public:
  enum { IDD = 112, kLink = 1249 };
  CConfigWelcome();
  bool updateConfiguration(LPARAM parameter) override;

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  bool onWizardCommand(int id, int code) override;
};

class CConfigPimModel;

// The installation mode: typical (express) or custom.
class CConfigExpress : public CConfigPage {
 public:
  enum { IDD = 258, kTypical = 1150, kCustom = 1151, kEmail = 1170, kPim = 1314 };
  explicit CConfigExpress(CConfigPimModel& pim);
  bool updateConfiguration(LPARAM parameter) override;

  // Whether the default mail client is supported, and whether the PIM
  // model has a client with a mail client the PIM side reads.
  static bool emailSupported();
  static bool pimSupported(const PimModel& pim);
  // What leaving the page writes: express mode in the working document,
  // the mode and the typical choices in both documents.
  static void saveMode(const MSXML2::IXMLDOMDocument2Ptr& working,
                       const MSXML2::IXMLDOMDocument2Ptr& typical, bool typicalMode,
                       bool typicalEmail, bool typicalPim);
  // The typical choices the typical document offers, as far as supported.
  static bool typicalChoice(const MSXML2::IXMLDOMDocument2Ptr& typical, const char* attribute);

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardNext() override;
  LRESULT onWizardBack() override;
  bool onWizardCommand(int id, int code) override;

 private:
  void enableBoxes();
  void save();

  CConfigPimModel& pim_;
  bool emailSupported_ = false;
  bool pimSupported_ = false;
};

// Other programs' active catalogs, to be deactivated while this system runs.
class CConfigForeignCatalogs : public CConfigPage {
 public:
  enum { IDD = 251, kPlaceholder = 1186, kList = 1187 };
  CConfigForeignCatalogs();
  bool updateConfiguration(LPARAM parameter) override;
  bool setTypicalDefaults() override;

  // Marks the catalog in `document`'s deactivated list, found by its name
  // compared as text.
  static void markCatalog(const MSXML2::IXMLDOMDocument2Ptr& document, const std::string& name,
                          bool deactivated);

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardNext() override;
  LRESULT onWizardBack() override;

 private:
  void takeCheckStates();
  HWND list_ = nullptr;
  bool hasForeign_ = false;
  std::vector<int> checkStates_;
};

// Where the two data folders lie.
class CConfigRepositoryLocation : public CConfigPage {
 public:
  enum { IDD = 308, kBrowse = 1085, kDefaults = 1253, kSystem = 1252, kUser = 1254 };
  CConfigRepositoryLocation();
  bool updateConfiguration(LPARAM parameter) override;
  // Both default locations.
  bool setTypicalDefaults() override;

  // The product folder below the machine's and the user's data folders.
  static std::string defaultSystemLocation();
  static std::string defaultUserLocation();
  // Why a chosen folder cannot hold the repository: empty when it can. A
  // network file system, a removable or optical device and a memory file
  // system are refused.
  static std::string refusal(const std::string& folder);

  // Takes `folder` as the browser's answer: "All Users" and the login
  // below it.
  void chooseParent(const std::string& folder);

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardNext() override;
  LRESULT onWizardBack() override;
  bool onWizardCommand(int id, int code) override;

 private:
  void save();
  void defaults();
  void browse();
  std::string system_, user_;
};

// Which folders the local catalog indexes.
class CConfigCrawling : public CConfigPage {
 public:
  enum { IDD = 113, kQuickStart = 1002, kCustom = 1001, kNone = 1067 };
  CConfigCrawling();
  bool updateConfiguration(LPARAM parameter) override;
  // The program folder and the all-users data folder excluded, the
  // documents folder included (once), the choice "mydocuments".
  bool setTypicalDefaults() override;

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardNext() override;
  LRESULT onWizardBack() override;

 private:
  void saveState();
};

// The folder tree and the chosen folders.
class CConfigCrawlingCustomBrowse : public CConfigPage,
                                     public CFolderTreeListener,
                                     public CFolderSelection {
 public:
  enum { IDD = 115, kTreePlaceholder = 1003, kListPlaceholder = 1005, kTree = 1212 };
  CConfigCrawlingCustomBrowse();
  ~CConfigCrawlingCustomBrowse() override;
  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                            LRESULT& result, DWORD mapId) override;
  bool updateConfiguration(LPARAM parameter) override;

  void folderClicked(const std::string& path) override;
  std::string userDataFolder() override;
  std::string systemDataFolder() override;

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardNext() override;
  LRESULT onWizardBack() override;

 private:
  class Tree;
  void openMenu(int row);
  MSXML2::IXMLDOMElementPtr scopesOf(const char* kind);
  std::unique_ptr<Tree> tree_;
};

class CConfigEmailModel;

// The e-mail page when a supported mail client exists.
class CConfigEmail : public CConfigPage {
 public:
  enum { IDD = 204, kClient = 1026, kYes = 1027, kNo = 1028 };
  explicit CConfigEmail(CConfigEmailModel& model);
  bool updateConfiguration(LPARAM parameter) override;

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardNext() override;
  LRESULT onWizardBack() override;

 private:
  void apply();
  CConfigEmailModel& model_;
};

// The e-mail page without a mail client.
class CConfigEmailNoEmail : public CConfigPage {
 public:
  enum { IDD = 205 };
  explicit CConfigEmailNoEmail(CConfigEmailModel& model);
  bool updateConfiguration(LPARAM parameter) override;

 protected:
  LRESULT onSetActive() override;

 private:
  CConfigEmailModel& model_;
};

// The mail section of the wizard's documents and the supported clients.
class CConfigEmailModel {
 public:
  CConfigEmailModel();
  void setConfiguration(const MSXML2::IXMLDOMDocument2Ptr& working,
                        const MSXML2::IXMLDOMDocument2Ptr& typical);
  CConfigPage& getPage();
  void load();
  const std::vector<std::string>& getClients();
  bool hasEmailClient();
  bool isEmailEnabled();
  void setEmailEnabled(bool enabled);
  std::string getClientName();
  void setClientName(const std::string& name);
  std::string getDefaultClientName();
  bool updateWorkingDocument(LPARAM reporter);
  bool updateTypicalDocument();

  bool idleMode = true;
  uint32_t idleTrigger = 0;
  int16_t checkInterval = 0;
  bool thumbnails = false;

 private:
  void showError(const _com_error& error, int line);
  bool loaded_ = false;
  MSXML2::IXMLDOMDocument2Ptr working_, typical_;
  std::vector<std::string> clients_;
  CConfigEmail email_;
  CConfigEmailNoEmail noEmail_;
};

// Idle or scheduled mail processing and mail thumbnails.
class CConfigEmailSettings : public CConfigPage {
 public:
  enum { IDD = 259, kIdle = 1206, kIdleMinutes = 1208, kScheduled = 1207, kInterval = 1119,
         kIntervalUpDown = 1032, kThumbnails = 1274 };
  explicit CConfigEmailSettings(CConfigEmailModel& model);
  bool updateConfiguration(LPARAM parameter) override;

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardNext() override;
  LRESULT onWizardBack() override;
  bool onWizardCommand(int id, int code) override;

 private:
  LRESULT validateAndSave();
  CConfigEmailModel& model_;
};

class CConfigPim : public CConfigPage {
 public:
  enum { IDD = 273, kCalendar = 1291, kContacts = 1290, kNotes = 1292, kTasks = 1293,
         kRecurring = 1312, kDays = 1313, kDaysUpDown = 1311 };
  explicit CConfigPim(CConfigPimModel& model);
  bool updateConfiguration(LPARAM parameter) override;

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardNext() override;
  LRESULT onWizardBack() override;
  bool onWizardCommand(int id, int code) override;

 private:
  bool validateAndSave();
  void enableDays();
  CConfigPimModel& model_;
};

class CConfigPimNoClient : public CConfigPage {
 public:
  enum { IDD = 317 };
  explicit CConfigPimNoClient(CConfigPimModel& model);
  bool updateConfiguration(LPARAM parameter) override;

 protected:
  LRESULT onSetActive() override;

 private:
  CConfigPimModel& model_;
};

// The wizard's PIM model: the "/*/pim" section of the working document.
class CConfigPimModel : public PimModel {
 public:
  CConfigPimModel();
  ~CConfigPimModel() override;
  void setConfiguration(const MSXML2::IXMLDOMDocument2Ptr& working,
                        const MSXML2::IXMLDOMDocument2Ptr& typical);
  CConfigPage& getPage() override;
  bool updateTypicalDocument();

 private:
  MSXML2::IXMLDOMDocument2Ptr typical_;
  CConfigPim pim_;
  CConfigPimNoClient noClient_;
};

class CConfigPimSettings : public CConfigPage {
 public:
  enum { IDD = 275, kIdle = 1236, kIdleMinutes = 1237, kScheduled = 1238, kInterval = 1239,
         kIntervalUpDown = 1240 };
  explicit CConfigPimSettings(CConfigPimModel& model);
  bool updateConfiguration(LPARAM parameter) override;

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardNext() override;
  LRESULT onWizardBack() override;
  bool onWizardCommand(int id, int code) override;

 private:
  LRESULT validateAndSave();
  CConfigPimModel& model_;
};

class CConfigPerformanceSettings : public CConfigPage {
 public:
  enum { IDD = 267, kSpeed = 1165, kJit = 1005, kBackground = 1115, kBackgroundSpeed = 1132,
         kIdleMinutes = 1149 };
  CConfigPerformanceSettings();
  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                            LRESULT& result, DWORD mapId) override;
  bool updateConfiguration(LPARAM parameter) override;
  bool setTypicalDefaults() override;

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onKillActive() override;
  bool onWizardCommand(int id, int code) override;

 private:
  bool saveState();
  void enable();
  std::string indexingSpeed_;
  bool jitEnabled_ = false, backgroundEnabled_ = false;
  std::string backgroundSpeed_;
  int idleMinutes_ = 0;
  bool left_ = false;
};

class CConfigOtherSettings : public CConfigPage {
 public:
  enum { IDD = 261, kAutoStart = 1052, kShortcut = 1164, kStartNow = 1051 };
  CConfigOtherSettings();
  bool updateConfiguration(LPARAM parameter) override;
  bool setTypicalDefaults() override;

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardBack() override;
  LRESULT onKillActive() override;

 private:
  bool saveState();
  bool startNow_ = true, streamsShortcut_ = false, autoStart_ = false;
  bool shown_ = false;
};

class CFinishProgressDlg;

class CConfigFinish : public CConfigPage {
 public:
  enum { IDD = 128, kLink = 1175 };
  CConfigFinish();
  bool updateConfiguration(LPARAM parameter) override;
  // The progress window of the last finish, while it is shown.
  HWND progressWindow() const { return ::IsWindow(progress_) ? progress_ : nullptr; }

 protected:
  BOOL onInitPage() override;
  LRESULT onSetActive() override;
  LRESULT onWizardBack() override;
  LRESULT onWizardFinish() override;
  bool onWizardCommand(int id, int code) override;

 private:
  HWND progress_ = nullptr;
};
