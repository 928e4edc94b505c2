// The two classes of the launcher. Both are single-use: every object lives
// in a launcher process of its own.
//
// Launch: put_Config, then Launch runs the target to its end and appends
// <result code="..."/> under the root `qorLaunch` (the exit code of a
// debugged target, 0 for an undebugged one, -1 for a target that could not
// be started or a watch that gave up). Launch always returns S_OK.
//
// Launch2: load starts the target (after ending a previous one) and
// returns; unload, a second load and the release end the target whether it
// is debugged or not, and its private folder is deleted. The calls always
// return S_OK; failures show only in the log.
#pragma once

#include "launcher/launchconfig.h"
#include "launcher/launchdaemon.h"
#include "launcher/qorlaunch.h"

#include <mutex>

class CLaunch : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CLaunch, &CLSID_Launch>,
                public IDispatchImpl<ILaunch, &IID_ILaunch, &LIBID_QORLAUNCHLib> {
 public:
  BEGIN_COM_MAP(CLaunch)
  COM_INTERFACE_ENTRY(ILaunch)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT get_Config(BSTR* config) override;
  HRESULT put_Config(BSTR config) override;
  HRESULT Launch() override;

 private:
  std::mutex lock_;
  CLaunchConfig config_;
};

class CLaunch2 : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CLaunch2, &CLSID_Launch2>,
                 public IConnectionPointContainerImpl<CLaunch2>,
                 public CProxy_ILaunch2Events<CLaunch2>,
                 public IDispatchImpl<ILaunch2, &IID_ILaunch2, &LIBID_QORLAUNCHLib> {
 public:
  BEGIN_COM_MAP(CLaunch2)
  COM_INTERFACE_ENTRY(ILaunch2)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CLaunch2)
  CONNECTION_POINT_ENTRY(DIID__ILaunch2Events)
  END_CONNECTION_POINT_MAP()

  void FinalRelease();

  HRESULT get_Config(BSTR* config) override;
  HRESULT put_Config(BSTR config) override;
  HRESULT load() override;
  HRESULT unload() override;

 private:
  void stopDaemon();

  std::mutex lock_;
  CLaunchConfig config_;
  CDaemon::ThreadHandles handles_;
  CLaunchDaemon* daemon_ = nullptr;  // deleted by stopDaemon once its thread has ended
};
