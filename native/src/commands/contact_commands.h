#pragma once
// The four contact commands of the bridge.
#include "../main/command.h"

namespace zelvo {

CommandResult cmd_upsert_contact(const CommandCall& call);
TextCommandResult cmd_get_contacts(const CommandCall& call);
CommandResult cmd_toggle_contact_ai(const CommandCall& call);
CommandResult cmd_set_contact_waiting_human(const CommandCall& call);

}  // namespace zelvo
