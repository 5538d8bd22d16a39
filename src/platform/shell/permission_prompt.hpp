#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/app.hpp"

namespace trelvanix::platform::shell {

// The default answer to a page's permission request: a dialog that names the
// page and the device and lets the user allow or block it.
void ask_permission(GtkWindow* parent, WebKitPermissionRequest* request,
                    const PermissionRequest& asked);

// The question the dialog asks, in the user's language.
std::string permission_question(const PermissionRequest& asked);

}  // namespace trelvanix::platform::shell
