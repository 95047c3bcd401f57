#pragma once
// The updater's GTK side: checks for a release in the background after the window
// is shown and asks in a yes/no dialog that never blocks the event loop.
#include <gtk/gtk.h>

namespace zelvo::host {

// Call on the main thread. With dev_mode the development origin map applies, the
// dialog's title and text are also written to standard error ("[Updater] dialog "
// and a JSON object), and ZELVO_UPDATER_AUTO_ANSWER=yes|no answers the dialog.
void gtk_start_updater(GtkWindow* parent, bool dev_mode);

}  // namespace zelvo::host
