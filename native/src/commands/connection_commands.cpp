/*
 * Implements the WhatsApp connection commands on the `whatsapp_connections` table. Each command
 * reads its named arguments first and returns the first missing or mistyped one as its error. It
 * then runs its SQL inside `db::with_database` and answers a serialized connection, an array of
 * them, or `true`. Single-statement updates share `run_update`, which prepares the fixed SQL, lets
 * a lambda bind its parameters and runs it. Listing goes through `read_connections`. Deletion
 * removes a connection's messages and contacts before the connection row, and resets the contact
 * change log.
 */
#include "connection_commands.h"

#include <vector>

#include "../store/db.h"
#include "connection_record.h"

namespace zelvo {

namespace {

// Builds records from every row, newest `created_at` first. A failure reading any strictly read
// column abandons the whole list and returns that error.
Result<std::vector<WhatsAppConnection>> read_connections(db::Connection& c) {
  auto st = c.prepare(
      "SELECT id, instance_name, status, phone_number, qr_code, ai_active, test_mode, test_number, "
      "created_at, agent_id FROM whatsapp_connections ORDER BY created_at DESC");
  if (!st) return std::move(st).take_error();
  std::vector<WhatsAppConnection> list;
  // The outer result of `step` carries a database error. Its inner value is false once the rows
  // run out, which ends the loop.
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    WhatsAppConnection w;
    ZELVO_TRY(st->read_id(0, w.id));
    ZELVO_TRY(st->read(1, w.instance_name));
    ZELVO_TRY(st->read(2, w.status));
    ZELVO_TRY(st->read(3, w.phone_number));
    ZELVO_TRY(st->read(4, w.qr_code));
    ZELVO_TRY(st->read(5, w.ai_active));
    // test_mode and agent_id are read leniently: an unreadable value is off / no agent.
    auto test_mode = st->i32(6);
    w.test_mode = test_mode && *test_mode != 0;
    ZELVO_TRY(st->read(7, w.test_number));
    ZELVO_TRY(st->read(8, w.created_at));
    auto agent = st->i64(9);
    if (agent) w.agent_id = *agent;
    list.push_back(std::move(w));
  }
  return list;
}

// Runs one fixed statement whose parameters `bind` fills; answers true.
template <class Bind>
CommandResult run_update(const CommandCall& call, const char* sql, Bind&& bind) {
  // The lambda's `Status` passes straight out of `with_database`. A failed bind returns before
  // `run`, so a partly bound statement never executes.
  auto st = db::with_database(call.state(), [&](db::Connection& c) -> Status {
    auto stmt = c.prepare(sql);
    if (!stmt) return std::move(stmt).take_error();
    if (auto b = bind(*stmt); !b) return b;
    return stmt->run();
  });
  if (!st) return std::move(st).take_error();
  // Answers `true` without checking how many rows changed, so an `id` matching no connection still
  // succeeds.
  return nlohmann::ordered_json(true);
}

}  // namespace

CommandResult cmd_create_connection(const CommandCall& call) {
  auto name = extract_string_arg(call.args(), call.name(), "instanceName");
  if (!name) return std::move(name).take_error();
  auto agent = extract_optional_integer_arg(call.args(), call.name(), "agentId");
  if (!agent) return std::move(agent).take_error();
  // Only the name and agent are inserted; every other column takes the table's default. The new id
  // comes from `last_insert_rowid` on the same connection that ran the insert.
  auto id = db::with_database(call.state(), [&](db::Connection& c) -> Result<std::int64_t> {
    auto st = c.prepare("INSERT INTO whatsapp_connections (instance_name, agent_id) VALUES (?1, ?2)");
    if (!st) return std::move(st).take_error();
    ZELVO_TRY(st->bind(1, std::string_view(*name)));
    ZELVO_TRY(st->bind(2, *agent));
    ZELVO_TRY(st->run());
    return c.last_insert_rowid();
  });
  if (!id) return std::move(id).take_error();
  // The answer is built from the arguments rather than read back. Status "disconnected", AI on and
  // test mode off are set here, and `created_at` is left unset, so it serializes as null.
  WhatsAppConnection w;
  w.id = *id;
  w.instance_name = *name;
  w.agent_id = *agent;
  w.status = "disconnected";
  w.ai_active = true;
  w.test_mode = false;
  return serialize_connection(w);
}

CommandResult cmd_get_connections(const CommandCall& call) {
  // `read_connections` is passed directly as the callback, and its `Result` is what
  // `with_database` hands back.
  auto list = db::with_database(call.state(), read_connections);
  if (!list) return std::move(list).take_error();
  auto out = nlohmann::ordered_json::array();
  for (const auto& w : *list) out.push_back(serialize_connection(w));
  return out;
}

CommandResult cmd_update_connection_status(const CommandCall& call) {
  auto id = extract_integer_arg(call.args(), call.name(), "id");
  if (!id) return std::move(id).take_error();
  auto status = extract_string_arg(call.args(), call.name(), "status");
  if (!status) return std::move(status).take_error();
  // `phone_number` is written on every status update, so leaving out `phoneNumber` replaces the
  // stored number instead of keeping it.
  auto phone = extract_optional_string_arg(call.args(), call.name(), "phoneNumber");
  if (!phone) return std::move(phone).take_error();
  return run_update(call, "UPDATE whatsapp_connections SET status = ?1, phone_number = ?2 WHERE id = ?3",
                    [&](db::Statement& st) -> Status {
                      ZELVO_TRY(st.bind(1, std::string_view(*status)));
                      ZELVO_TRY(st.bind(2, *phone));
                      return st.bind(3, *id);
                    });
}

CommandResult cmd_toggle_connection_ai(const CommandCall& call) {
  auto id = extract_integer_arg(call.args(), call.name(), "id");
  if (!id) return std::move(id).take_error();
  auto active = extract_bool_arg(call.args(), call.name(), "active");
  if (!active) return std::move(active).take_error();
  return run_update(call, "UPDATE whatsapp_connections SET ai_active = ?1 WHERE id = ?2",
                    [&](db::Statement& st) -> Status {
                      ZELVO_TRY(st.bind_bool(1, *active));
                      return st.bind(2, *id);
                    });
}

CommandResult cmd_update_connection_test_mode(const CommandCall& call) {
  auto id = extract_integer_arg(call.args(), call.name(), "id");
  if (!id) return std::move(id).take_error();
  auto test_mode = extract_bool_arg(call.args(), call.name(), "testMode");
  if (!test_mode) return std::move(test_mode).take_error();
  // `test_number` is likewise overwritten on every call, whether or not `testNumber` was given.
  auto numbers = extract_optional_string_arg(call.args(), call.name(), "testNumber");
  if (!numbers) return std::move(numbers).take_error();
  return run_update(call, "UPDATE whatsapp_connections SET test_mode = ?1, test_number = ?2 WHERE id = ?3",
                    [&](db::Statement& st) -> Status {
                      ZELVO_TRY(st.bind_bool(1, *test_mode));
                      ZELVO_TRY(st.bind(2, *numbers));
                      return st.bind(3, *id);
                    });
}

CommandResult cmd_rename_connection(const CommandCall& call) {
  auto id = extract_integer_arg(call.args(), call.name(), "id");
  if (!id) return std::move(id).take_error();
  auto name = extract_string_arg(call.args(), call.name(), "newName");
  if (!name) return std::move(name).take_error();
  return run_update(call, "UPDATE whatsapp_connections SET instance_name = ?1 WHERE id = ?2",
                    [&](db::Statement& st) -> Status {
                      ZELVO_TRY(st.bind(1, std::string_view(*name)));
                      return st.bind(2, *id);
                    });
}

CommandResult cmd_update_connection_agent(const CommandCall& call) {
  auto id = extract_integer_arg(call.args(), call.name(), "id");
  if (!id) return std::move(id).take_error();
  // An absent `agentId` still overwrites `agent_id` rather than leaving the current agent in
  // place.
  auto agent = extract_optional_integer_arg(call.args(), call.name(), "agentId");
  if (!agent) return std::move(agent).take_error();
  return run_update(call, "UPDATE whatsapp_connections SET agent_id = ?1 WHERE id = ?2",
                    [&](db::Statement& st) -> Status {
                      ZELVO_TRY(st.bind(1, *agent));
                      return st.bind(2, *id);
                    });
}

CommandResult cmd_delete_connection(const CommandCall& call) {
  auto id = extract_integer_arg(call.args(), call.name(), "id");
  if (!id) return std::move(id).take_error();
  // Children first: the foreign keys refuse a connection that still has contacts or
  // messages. Each statement commits on its own.
  static constexpr const char* kSteps[] = {
      "DELETE FROM chat_messages WHERE connection_id = ?1",
      "DELETE FROM contacts WHERE connection_id = ?1",
      "DELETE FROM whatsapp_connections WHERE id = ?1",
  };
  auto st = db::with_database(call.state(), [&](db::Connection& c) -> Status {
    // Its contacts leave the list: the next refresh reads every list anew.
    c.contact_changes().reset();
    // The steps run in `kSteps` order with the same id bound as `?1`. The first failure returns at
    // once, so later steps never run.
    for (const char* sql : kSteps) {
      auto stmt = c.prepare(sql);
      if (!stmt) return std::move(stmt).take_error();
      ZELVO_TRY(stmt->bind(1, *id));
      ZELVO_TRY(stmt->run());
    }
    return ok_status();
  });
  if (!st) return std::move(st).take_error();
  // Answers `true` whether or not a connection with that id existed.
  return nlohmann::ordered_json(true);
}

}  // namespace zelvo
