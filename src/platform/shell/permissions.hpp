#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/shell/app.hpp"

namespace trelvanix::platform::shell {

// Answers a page's permission request: the window's own handler decides
// first (an empty one asks); the device list is no secret from the program's
// own pages; what is left to ask goes to the user in a dialog over `parent`.
void answer_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               const PermissionHandler& handler, GtkWindow* parent);

// The default answer to a page's permission request: a dialog that names the
// page and the device and lets the user allow or block it.
void ask_permission(GtkWindow* parent, WebKitPermissionRequest* request,
                    const PermissionRequest& asked);

// The question the dialog asks, in the user's language.
std::string permission_question(const PermissionRequest& asked);

}  // namespace trelvanix::platform::shell
