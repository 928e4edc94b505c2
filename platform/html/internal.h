// What the parts of the browser layer share.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace html_detail {

// The one web context of the process's browser controls: the "res" scheme,
// the web-process extension, the system's cookie jar. Main thread.
WebKitWebContext* webContext();

}  // namespace html_detail
