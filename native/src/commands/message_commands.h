#pragma once
// The two message commands of the bridge.
#include "../main/command.h"

namespace zelvo {

CommandResult cmd_save_message(const CommandCall& call);
TextCommandResult cmd_get_messages(const CommandCall& call);

}  // namespace zelvo
