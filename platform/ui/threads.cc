// Calls carried between threads, as Win32 carries a SendMessage to the
// thread of the window.
#include "platform/ui/internal.h"

#include "platform/win/callcontext.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>

namespace ui_detail {

namespace {

gboolean inboxReady(gint, GIOCondition, gpointer data) {
  static_cast<Inbox*>(data)->serve();
  return G_SOURCE_CONTINUE;
}

// Without this a program that could not reach its display fails later with
// no word on why; the display's own connection error says it.
void reportUnreachableDisplay(const char* name, int attempt) {
  const int saved = errno;
  xcb_connection_t* c = xcb_connect(name, nullptr);
  const int failure = xcb_connection_has_error(c);
  const int err = errno;
  xcb_disconnect(c);
  errno = saved;
  if (failure)
    fprintf(stderr, "lumora: the display \"%s\" cannot be reached (try %d, connection error %d: %s)\n",
            name, attempt, failure, strerror(err));
  else
    fprintf(stderr, "lumora: the display \"%s\" could not be opened (try %d), yet it answers\n", name,
            attempt);
}

bool openDisplay() {
  // The window layer speaks X11 (shapes, window properties).
  gdk_set_allowed_backends("x11");
  const char* name = getenv("DISPLAY");
  // A named display may refuse a connection for a moment (a server busy
  // starting or resetting): a program that gave up there would run
  // without windows for its whole life.
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    if (gtk_init_check(nullptr, nullptr)) return true;
    if (!name || !*name) return false;
    reportUnreachableDisplay(name, attempt);
    if (attempt == kTries) return false;
    g_usleep(500 * 1000);
  }
}

struct InboxHolder {
  std::shared_ptr<Inbox> inbox;
  ~InboxHolder() {
    if (inbox) inbox->close();
  }
};
thread_local InboxHolder tInbox;

}  // namespace

bool onMainThread() { return syscall(SYS_gettid) == getpid(); }

bool gtkReady() {
  if (!onMainThread()) return false;
  static int ready = -1;
  if (ready < 0) {
    ready = openDisplay() ? 1 : 0;
    if (ready) watchSessionEnd();
  }
  return ready == 1;
}

Inbox::Inbox(DWORD threadId, GMainContext* context)
    : threadId_(threadId), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  source_ = g_unix_fd_source_new(fd_, G_IO_IN);
  g_source_set_callback(source_, G_SOURCE_FUNC(&inboxReady), this, nullptr);
  // Sent messages come before input and drawing, as on Win32.
  g_source_set_priority(source_, G_PRIORITY_HIGH);
  // A call may run a modal loop (a box shown for a sent message): the
  // calls that arrive meanwhile are served there, as Win32 delivers sent
  // messages inside modal loops, instead of waiting for it to end.
  g_source_set_can_recurse(source_, TRUE);
  g_source_attach(source_, context);
}

Inbox::~Inbox() {
  close();
  ::close(fd_);
}

bool Inbox::push(const std::shared_ptr<Call>& call) {
  {
    std::lock_guard hold(m_);
    if (!open_) return false;
    calls_.push_back(call);
  }
  wake();
  return true;
}

void Inbox::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void Inbox::serve() {
  uint64_t v;
  [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof v);
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard hold(m_);
      if (calls_.empty()) return;
      call = calls_.front();
      calls_.pop_front();
    }
    call->work();
    call->state = 1;
    if (call->replyTo) call->replyTo->wake();
  }
}

void Inbox::close() {
  std::deque<std::shared_ptr<Call>> left;
  {
    std::lock_guard hold(m_);
    open_ = false;
    left.swap(calls_);
  }
  for (auto& call : left) {
    call->state = 2;
    if (call->replyTo) call->replyTo->wake();
  }
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
}

std::shared_ptr<Inbox> mainInbox() {
  static std::shared_ptr<Inbox> inbox = [] {
    // Made by whichever thread asks first; its id is the main thread's
    // once that thread asks.
    return std::make_shared<Inbox>(0, g_main_context_default());
  }();
  return inbox;
}

std::shared_ptr<Inbox> currentInbox() {
  if (tInbox.inbox) return tInbox.inbox;
  if (onMainThread()) {
    // The main thread's queue is GTK's context.
    GetThreadMainContext();
    return mainInbox();
  }
  tInbox.inbox = std::make_shared<Inbox>(GetCurrentThreadId(), GetThreadMainContext());
  return tInbox.inbox;
}

bool runOn(const std::shared_ptr<Inbox>& target, const std::function<void()>& work) {
  auto self = currentInbox();
  if (target == self) {
    work();
    return true;
  }
  auto call = std::make_shared<Call>();
  call->work = work;
  call->replyTo = self;
  if (!target->push(call)) return false;
  if (GMainContext* calls = GetThreadCallContext()) {
    // A thread in a COM apartment also takes its apartment's calls.
    GSource* source = g_unix_fd_source_new(self->fd(), G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(&inboxReady), self.get(), nullptr);
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_attach(source, calls);
    self->serve();
    while (call->state == 0) g_main_context_iteration(calls, TRUE);
    g_source_destroy(source);
    g_source_unref(source);
    return call->state == 1;
  }
  for (;;) {
    self->serve();
    if (call->state != 0) break;
    pollfd p{self->fd(), POLLIN, 0};
    poll(&p, 1, -1);
  }
  return call->state == 1;
}

bool runOnMain(const std::function<void()>& work) {
  bool ran = false;
  runOn(mainInbox(), [&] {
    if (!gtkReady()) return;
    work();
    ran = true;
  });
  return ran;
}

}  // namespace ui_detail

BOOL RunOnMainThread(const std::function<void()>& work) {
  return ui_detail::runOnMain(work) ? TRUE : FALSE;
}
