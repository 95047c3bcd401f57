#pragma once
// What both windows' updaters share: the check in the background, and the download,
// install and restart once the user said yes. Each window asks in its own dialog.
#include <functional>
#include <memory>
#include <string>

#include "host/updater.h"
#include "host/updater_signature.h"

namespace zelvo::host::updater {

struct UpdateRun {
  UpdaterConfig config;
  PublicKey key;
  bool dev_mode;
};

void log_line(const std::string& text);

// The run for this start, or nullptr (said in the log) when no check is to be made.
std::shared_ptr<const UpdateRun> prepare_run(bool dev_mode);

// Asks for a release off the main thread; an offer is handed to `show_offer` on it.
void check_in_background(std::shared_ptr<const UpdateRun> run,
                         std::function<void(std::shared_ptr<const UpdateRun>, Offer)> show_offer);

// Downloads, checks and installs the offer off the main thread, then restarts into it.
void install_in_background(std::shared_ptr<const UpdateRun> run, Offer offer);

}  // namespace zelvo::host::updater
