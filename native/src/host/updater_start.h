#pragma once
// Starting the updater without knowing the window toolkit (for main).

namespace zelvo::host {

// Call on the main thread once the window is shown: gtk_start_updater with the
// application's window as the dialog's parent.
void start_updater(bool dev_mode);

}  // namespace zelvo::host
