#pragma once
// WebView2 backend, private: the pages' alert, confirm and prompt as the window's own
// dialogs, titled with the product name and modal to the window.
#include <windows.h>

#include "windows_webview2_host.h"

namespace zelvo::host {

// Shows the dialog and waits for the user (a modal loop: call it outside the
// runtime's callbacks).
ScriptDialogAnswer show_script_dialog(const ScriptDialog& dialog, HWND owner);

}  // namespace zelvo::host
