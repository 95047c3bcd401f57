// Contacts and messages: the two record readers, the upsert that keeps the stored
// flags, the list orders, the lenient column reads and the message limit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include "commands/contact_record.h"
#include "commands/message_record.h"
#include "test_support.h"

using namespace zelvo;
using nlohmann::json;
using nlohmann::ordered_json;
using zelvo::testing::call;
using zelvo::testing::rejection;
using zelvo::testing::StateFixture;

namespace {

using Raw = zelvo::testing::RawDb;

// As in the connection tests: a non-fatal failure with the rejection text, yet the value comes
// back so the test goes on.
ordered_json resolved(const Answer& a) {
  EXPECT_TRUE(a.ok) << rejection(a);
  return a.value;
}

json contact(std::int64_t conn, const std::string& jid) {
  return {{"connection_id", conn}, {"remote_jid", jid}, {"phone", jid.substr(0, jid.find('@'))},
          {"ai_enabled", true},    {"is_chatting", false}, {"waiting_human", false}};
}

// An incoming text message not written by the AI, with every optional field left out.
json message(std::int64_t contact_id, std::int64_t conn, const std::string& text) {
  return {{"contact_id", contact_id}, {"connection_id", conn}, {"direction", "incoming"},
          {"content", text},          {"message_type", "text"}, {"from_ai", false}};
}

// One connection (id 1) to hang contacts on.
struct Store {
  // Declared before conn, so the fixture and its database exist before the constructor calls
  // create_connection.
  StateFixture fx;
  std::int64_t conn = 0;
  Store() {
    auto r = call("create_connection", {{"instanceName", "Loja"}});
    EXPECT_TRUE(r.ok) << rejection(r);
    // In a fresh fixture this is id 1, which the literal connection ids in the SQL below rely on.
    conn = r.value["id"];
  }
  // Answers the id from the upsert's answer, which is the stored row's id even when the record
  // carried another.
  std::int64_t upsert(const json& c) { return resolved(call("upsert_contact", {{"contact", c}}))["id"]; }
};

// The positional form: twelve elements in the order serialize_contact writes its keys, id,
// connection_id, remote_jid, name, phone, profile_pic, the three flags, last_message,
// last_message_at and created_at.
const json kFullContactArray = json::array({nullptr, 1, "5511@s.whatsapp.net", "Ana", "5511", nullptr, true, false,
                                            false, "oi", "2024-05-01T10:00:00.000Z", nullptr});

TEST(Records, ContactReaderCases) {
  json shifted = kFullContactArray;
  // Thirteen elements, one more than the record has.
  shifted.push_back(nullptr);
  json wrong_bool = contact(1, "5511@s.whatsapp.net");
  wrong_bool["ai_enabled"] = 1;
  json two_faults = contact(1, "5511@s.whatsapp.net");
  // Two faults at once, phone missing and is_chatting of the wrong type; the type error is the one
  // reported.
  two_faults.erase("phone");
  two_faults["is_chatting"] = "no";
  // Required members, as the cases show, are connection_id, remote_jid, phone, ai_enabled,
  // is_chatting and waiting_human, and a missing one is named in that order. Optional members such
  // as name still refuse a value of the wrong type, and an integer past the i64 range is an
  // invalid value rather than an invalid type.
  const std::pair<json, std::string> rejected[] = {
      {json::object(), "missing field `connection_id`"},
      {{{"connection_id", 1}, {"remote_jid", "x"}}, "missing field `phone`"},
      {{{"connection_id", 1}, {"remote_jid", "x"}, {"phone", "1"}, {"ai_enabled", true}, {"is_chatting", true}},
       "missing field `waiting_human`"},
      {wrong_bool, "invalid type: integer `1`, expected a boolean"},
      {two_faults, "invalid type: string \"no\", expected a boolean"},
      {{{"connection_id", 2.5}}, "invalid type: floating point `2.5`, expected i64"},
      {{{"connection_id", "7"}}, "invalid type: string \"7\", expected i64"},
      {json::parse(R"({"connection_id": 9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {{{"connection_id", 1}, {"remote_jid", nullptr}}, "invalid type: null, expected a string"},
      {{{"connection_id", 1}, {"remote_jid", "x"}, {"phone", "1"}, {"name", 5}},
       "invalid type: integer `5`, expected a string"},
      {json::array({nullptr, 1, "x"}), "invalid length 3, expected struct Contact with 12 elements"},
      {json::array(), "invalid length 0, expected struct Contact with 12 elements"},
      {shifted, "invalid length 13, expected fewer elements in array"},
      {"contact", "invalid type: string \"contact\", expected struct Contact"},
      {nullptr, "invalid type: null, expected struct Contact"},
      {42, "invalid type: integer `42`, expected struct Contact"},
  };
  for (const auto& [value, text] : rejected) {
    auto r = deserialize_contact(value);
    // ASSERT ends the test before error() is read from a result that succeeded.
    ASSERT_FALSE(r) << value.dump();
    EXPECT_EQ(r.error(), text) << value.dump();
  }

  // Object with unknown members and nulls in the optional fields; the array form.
  json extra = contact(1, "5511@s.whatsapp.net");
  // A null in an optional field reads as absent.
  extra["name"] = nullptr;
  extra["unknown"] = {1, 2};
  // Unknown members are skipped; connectionId in camel case is not taken for connection_id.
  extra["connectionId"] = "ignored";
  auto from_object = deserialize_contact(extra);
  ASSERT_TRUE(from_object) << from_object.error();
  // Serialization writes all twelve keys, nulls included, in a fixed order.
  EXPECT_EQ(serialize_contact(*from_object).dump(),
            R"({"id":null,"connection_id":1,"remote_jid":"5511@s.whatsapp.net","name":null,"phone":"5511",)"
            R"("profile_pic":null,"ai_enabled":true,"is_chatting":false,"waiting_human":false,"last_message":null,)"
            R"("last_message_at":null,"created_at":null})");
  auto from_array = deserialize_contact(kFullContactArray);
  ASSERT_TRUE(from_array) << from_array.error();
  // Parsing into plain json sorts the keys on both sides, so this compares values and not key
  // order.
  EXPECT_EQ(json::parse(serialize_contact(*from_array).dump()).dump(),
            json({{"id", nullptr}, {"connection_id", 1}, {"remote_jid", "5511@s.whatsapp.net"}, {"name", "Ana"},
                  {"phone", "5511"}, {"profile_pic", nullptr}, {"ai_enabled", true}, {"is_chatting", false},
                  {"waiting_human", false}, {"last_message", "oi"}, {"last_message_at", "2024-05-01T10:00:00.000Z"},
                  {"created_at", nullptr}})
                .dump());
}

TEST(Records, ChatMessageReaderCases) {
  json no_flag = message(1, 1, "oi");
  no_flag.erase("from_ai");
  // Required here are contact_id, connection_id, direction, content, message_type and from_ai; the
  // array form has twelve slots: id, contact_id, connection_id, direction, content, message_type,
  // from_ai, timestamp, media_base64, media_mime, media_filename and media_url.
  const std::pair<json, std::string> rejected[] = {
      {json::object(), "missing field `contact_id`"},
      {no_flag, "missing field `from_ai`"},
      {{{"contact_id", 1}, {"connection_id", 1}, {"direction", "incoming"}, {"message_type", "text"}},
       "missing field `content`"},
      {json::array({nullptr, 1, 1, "incoming", "oi", "text", false, nullptr, nullptr, nullptr, nullptr}),
       "invalid length 11, expected struct ChatMessage with 12 elements"},
      {json::array({nullptr, 1, 1, "incoming", "oi", "text", 0, nullptr, nullptr, nullptr, nullptr, nullptr}),
       "invalid type: integer `0`, expected a boolean"},
      {json::array({nullptr, 1, 1, "incoming", "oi", "text", false, nullptr, nullptr, nullptr, nullptr, nullptr, 1}),
       "invalid length 13, expected fewer elements in array"},
      {true, "invalid type: boolean `true`, expected struct ChatMessage"},
  };
  for (const auto& [value, text] : rejected) {
    auto r = deserialize_chat_message(value);
    ASSERT_FALSE(r) << value.dump();
    EXPECT_EQ(r.error(), text) << value.dump();
  }
  // An empty content is accepted, and the id given in the array is kept.
  auto ok = deserialize_chat_message(
      json::array({5, 2, 1, "outgoing", "", "audio", true, "x", "QUJD", "audio/ogg", "a.ogg", nullptr}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(serialize_chat_message(*ok).dump(),
            R"({"id":5,"contact_id":2,"connection_id":1,"direction":"outgoing","content":"","message_type":"audio",)"
            R"("from_ai":true,"timestamp":"x","media_base64":"QUJD","media_mime":"audio/ogg",)"
            R"("media_filename":"a.ogg","media_url":null})");
}

TEST(Contacts, RejectedRecordNeverReachesTheDatabase) {
  Store s;
  json c = contact(s.conn, "5511@s.whatsapp.net");
  c["ai_enabled"] = 1;
  // Reader errors reach the caller behind "invalid args `contact` for command `upsert_contact`: ".
  EXPECT_EQ(rejection(call("upsert_contact", {{"contact", c}})),
            "invalid args `contact` for command `upsert_contact`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(rejection(call("upsert_contact", {{"contact", nullptr}})),
            "invalid args `contact` for command `upsert_contact`: invalid type: null, expected struct Contact");
  // A missing argument key has its own wording, "missing required key", after the same kind of
  // prefix.
  EXPECT_EQ(rejection(call("save_message", json::object())),
            "invalid args `message` for command `save_message`: command save_message missing required key message");
  Raw raw(s.fx.db_file());
  // None of the refused records wrote a row.
  EXPECT_EQ(raw.one("SELECT count(*) FROM contacts"), "0");
}

TEST(Contacts, MinimalInsertAndStoredDefaults) {
  Store s;
  auto answer = resolved(call("upsert_contact", {{"contact", contact(s.conn, "5511@s.whatsapp.net")}}));
  // The first contact in a fresh database gets id 1.
  EXPECT_EQ(answer["id"], 1);
  // created_at is null because the answer is the caller's record with the row id, not a read of
  // the stored row.
  EXPECT_TRUE(answer["created_at"].is_null());
  auto list = resolved(call("get_contacts", {{"connectionId", s.conn}}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["name"].is_null());
  EXPECT_TRUE(list[0]["profile_pic"].is_null());
  EXPECT_TRUE(list[0]["last_message"].is_null());
  // The stored row did get a creation time from the database.
  EXPECT_TRUE(list[0]["created_at"].is_string());
  // An unknown connection lists as an empty array, not an error.
  EXPECT_EQ(resolved(call("get_contacts", {{"connectionId", 99}})), ordered_json::array());
}

TEST(Contacts, UpsertKeepsStoredFlagsAndAnswersTheCallersRecord) {
  Store s;
  json first = contact(s.conn, "5511@s.whatsapp.net");
  first["name"] = "Ana";
  first["profile_pic"] = "https://pics/ana.jpg";
  auto id = s.upsert(first);
  // These two stored flags are what the later upsert must leave alone.
  ASSERT_EQ(resolved(call("toggle_contact_ai", {{"contactId", id}, {"enabled", false}})), true);
  ASSERT_EQ(resolved(call("set_contact_waiting_human", {{"contactId", id}, {"waiting", true}})), true);

  // A second contact, whose id the next call carries: the pair decides the row.
  auto other = s.upsert(contact(s.conn, "5522@s.whatsapp.net"));

  json again = contact(s.conn, "5511@s.whatsapp.net");
  // The carried id points at the other contact; the row is found by connection and jid instead.
  again["id"] = other;
  again["name"] = nullptr;
  again["profile_pic"] = nullptr;
  again["is_chatting"] = true;
  again["last_message"] = "quero falar com alguém";
  again["last_message_at"] = "2024-05-01T10:00:00.000Z";
  // A creation time from the caller, which the stored row must not take.
  again["created_at"] = "caller's own";
  auto answer = resolved(call("upsert_contact", {{"contact", again}}));

  // The expected answer is the caller's record with only the id replaced by the matched row's, run
  // through the reader and serializer so its key order matches.
  json expected = again;
  expected["id"] = id;
  auto parsed = deserialize_contact(expected);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(answer, serialize_contact(*parsed));  // caller's flags: ai on, not waiting

  Raw raw(s.fx.db_file());
  // Stored: AI still off and waiting still on from the flag commands, while is_chatting, the
  // nulled name and picture, and last_message come from the caller.
  EXPECT_EQ(raw.one("SELECT ai_enabled || '|' || waiting_human || '|' || is_chatting || '|' || "
                    "ifnull(name, 'NULL') || '|' || ifnull(profile_pic, 'NULL') || '|' || last_message "
                    "FROM contacts WHERE id = " + std::to_string(id)),
            "0|1|1|NULL|NULL|quero falar com alguém");
  EXPECT_NE(raw.one("SELECT created_at FROM contacts WHERE id = " + std::to_string(id)), "caller's own");
  // The contact whose id was carried keeps its null name and is_chatting 0.
  EXPECT_EQ(raw.one("SELECT ifnull(name, 'NULL') || is_chatting FROM contacts WHERE id = " + std::to_string(other)),
            "NULL0");
  // No third row: the upsert updated rather than inserted.
  EXPECT_EQ(raw.one("SELECT count(*) FROM contacts"), "2");
}

TEST(Contacts, ForeignKeysRefuseUnknownRows) {
  Store s;
  // A contact on a connection that does not exist is refused by the foreign key.
  EXPECT_EQ(rejection(call("upsert_contact", {{"contact", contact(99, "5511@s.whatsapp.net")}})),
            "DB Error: FOREIGN KEY constraint failed");
  auto id = s.upsert(contact(s.conn, "5511@s.whatsapp.net"));
  // A message needs both an existing contact and an existing connection; an unknown one of either
  // fails the same way.
  EXPECT_EQ(rejection(call("save_message", {{"message", message(99, s.conn, "oi")}})),
            "DB Error: FOREIGN KEY constraint failed");
  EXPECT_EQ(rejection(call("save_message", {{"message", message(id, 99, "oi")}})),
            "DB Error: FOREIGN KEY constraint failed");
  Raw raw(s.fx.db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM contacts"), "1");
  EXPECT_EQ(raw.one("SELECT count(*) FROM chat_messages"), "0");
}

TEST(Contacts, ListOrderWaitingThenChattingThenLatest) {
  Store s;
  struct Row {
    const char* jid;
    bool waiting;
    bool chatting;
    json last_at;
  };
  // Expected order: waiting_human first, then is_chatting, then last_message_at newest first with
  // a missing time last. So waiting-old leads despite the oldest time, chatting-new (May 3)
  // precedes chatting-old (May 1), and idle-new is ahead of idle-none.
  const Row rows[] = {
      {"idle-new", false, false, "2024-05-03T09:00:00.000Z"},
      {"chatting-new", false, true, "2024-05-03T08:00:00.000Z"},
      {"idle-none", false, false, nullptr},
      {"waiting-old", true, false, "2024-01-01T08:00:00.000Z"},
      {"chatting-old", false, true, "2024-05-01T08:00:00.000Z"},
  };
  for (const auto& r : rows) {
    json c = contact(s.conn, std::string(r.jid) + "@s.whatsapp.net");
    c["is_chatting"] = r.chatting;
    c["last_message_at"] = r.last_at;
    auto id = s.upsert(c);
    // The waiting flag is set through its own command after the upsert.
    if (r.waiting) {
      ASSERT_TRUE(call("set_contact_waiting_human", {{"contactId", id}, {"waiting", true}}).ok);
    }
  }
  std::vector<std::string> order;
  for (const auto& c : resolved(call("get_contacts", {{"connectionId", s.conn}})))
    order.push_back(c["remote_jid"].get<std::string>().substr(0, c["remote_jid"].get<std::string>().find('@')));
  EXPECT_EQ(order, (std::vector<std::string>{"waiting-old", "chatting-new", "chatting-old", "idle-new", "idle-none"}));
}

// 100,000 contacts on connection 1 and one on connection 2, in one transaction.
void seed_contacts(const std::filesystem::path& file, int count) {
  Raw raw(file);
  // This connection gets id 2 because the Store already made id 1; the contacts below hang on both
  // by literal id.
  raw.exec("INSERT INTO whatsapp_connections (instance_name) VALUES ('Filial')");
  // The recursive CTE counts i from 1 to count: contact i gets phone 5511900000000+i, is_chatting
  // when i is a multiple of 3, waiting_human when a multiple of 50, and last_message_at i seconds
  // after the start of 2026, so a higher i is newer. Into an empty table, contact i gets id i.
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
      ") INSERT INTO contacts (connection_id, remote_jid, name, phone, is_chatting, waiting_human, last_message, "
      "last_message_at) SELECT 1, (5511900000000 + i) || '@s.whatsapp.net', 'Cliente ' || i, "
      "CAST(5511900000000 + i AS TEXT), i % 3 = 0, i % 50 = 0, 'Mensagem ' || i, "
      "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds') FROM n");
  // Inserted after the bulk, this contact gets id count+1, the 100001 the tests use.
  raw.exec("INSERT INTO contacts (connection_id, remote_jid, phone) VALUES (2, 'x@s.whatsapp.net', 'x')");
}

TEST(Contacts, OneContactIsReadWithoutItsList) {
  Store s;
  seed_contacts(s.fx.db_file(), 100000);
  auto all = resolved(call("get_contacts", {{"connectionId", s.conn}}));
  ASSERT_EQ(all.size(), 100000u);
  // An arbitrary row from the middle of the full list; its id is whatever the list order puts
  // there.
  const auto& wanted = all[4321];
  const std::int64_t id = wanted["id"];
  const std::int64_t other = 100001;  // connection 2's contact
  struct Case {
    json args;
    ordered_json answer;
  };
  // With contactId the answer is an array of at most one Contact, and only when that contact
  // belongs to the given connection; a changedSince beside it is ignored and the plain array comes
  // back.
  const Case cases[] = {
      {{{"connectionId", s.conn}, {"contactId", id}}, ordered_json::array({wanted})},
      {{{"connectionId", s.conn}, {"contactId", 999999}}, ordered_json::array()},
      {{{"connectionId", s.conn}, {"contactId", other}}, ordered_json::array()},
      {{{"connectionId", 2}, {"contactId", other}}, ordered_json::array({resolved(call("get_contacts", {{"connectionId", 2}}))[0]})},
      {{{"connectionId", s.conn}, {"contactId", id}, {"changedSince", 0}}, ordered_json::array({wanted})},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(call("get_contacts", c.args)), c.answer) << c.args.dump();
  // Absent or null: the whole list, as before.
  EXPECT_EQ(resolved(call("get_contacts", {{"connectionId", s.conn}, {"contactId", nullptr}})).size(), 100000u);
  // A contactId given as a string is refused, and contactId does not stand in for a missing
  // connectionId.
  EXPECT_EQ(rejection(call("get_contacts", {{"connectionId", s.conn}, {"contactId", "12"}})).rfind(
                "invalid args `contactId` for command `get_contacts`: ", 0),
            0u);
  EXPECT_EQ(rejection(call("get_contacts", {{"contactId", id}})),
            "invalid args `connectionId` for command `get_contacts`: command get_contacts missing required key "
            "connectionId");
}

TEST(Contacts, ChangedSinceAnswersWhatWasWrittenSinceTheVersion) {
  Store s;
  seed_contacts(s.fx.db_file(), 100000);
  // Asks connection conn, 1 by default, for what was written after the given version.
  auto since = [&](json version, std::int64_t conn = 1) {
    return resolved(call("get_contacts", {{"connectionId", conn}, {"changedSince", version}}));
  };
  // Sorted, so the comparison does not depend on the order the answer lists the contacts in.
  auto ids = [](const ordered_json& answer) {
    std::vector<std::int64_t> out;
    for (const auto& c : answer["contacts"]) out.push_back(c["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Version 0 answers complete, with the whole list equal to a plain get_contacts.
  auto first = since(0);
  EXPECT_EQ(first["complete"], true);
  EXPECT_EQ(first["contacts"], resolved(call("get_contacts", {{"connectionId", s.conn}})));
  auto version = first["version"];
  for (const auto& key : {"version", "complete", "contacts"}) EXPECT_TRUE(first.contains(key)) << key;

  // Asking again with the answered version gives nothing, not complete, and the same version back.
  auto unchanged = since(version);
  EXPECT_EQ(unchanged["complete"], false);
  EXPECT_EQ(unchanged["contacts"], ordered_json::array());
  EXPECT_EQ(unchanged["version"], version);

  // Each contact write comes back once, as stored now; other connections' writes do not.
  json ana = contact(s.conn, "5511900000007@s.whatsapp.net");
  ana["last_message"] = "nova";
  const std::int64_t ana_id = s.upsert(ana);
  ASSERT_TRUE(call("toggle_contact_ai", {{"contactId", 20}, {"enabled", false}}).ok);
  // Contact 30 is written twice, set and then cleared, yet comes back once.
  ASSERT_TRUE(call("set_contact_waiting_human", {{"contactId", 30}, {"waiting", true}}).ok);
  ASSERT_TRUE(call("set_contact_waiting_human", {{"contactId", 30}, {"waiting", false}}).ok);
  // Contact 100001 lies on connection 2, and the message saved for contact 7 adds no further
  // entry.
  ASSERT_TRUE(call("toggle_contact_ai", {{"contactId", 100001}, {"enabled", false}}).ok);
  ASSERT_TRUE(call("save_message", {{"message", message(ana_id, s.conn, "oi")}}).ok);
  auto changed = since(version);
  EXPECT_EQ(changed["complete"], false);
  // Exactly contacts 7, 20 and 30 come back for connection 1.
  EXPECT_EQ(ids(changed), (std::vector<std::int64_t>{7, 20, 30}));
  // Each changed contact is its current stored record, as the single-contact read gives it.
  for (const auto& c : changed["contacts"])
    EXPECT_EQ(c, resolved(call("get_contacts", {{"connectionId", s.conn}, {"contactId", c["id"]}}))[0]);
  EXPECT_GT(changed["version"], version);
  // With the new version nothing is pending.
  EXPECT_EQ(ids(since(changed["version"])), std::vector<std::int64_t>{});
  // Connection 2, asked from the old version, sees only its own contact.
  EXPECT_EQ(ids(since(version, 2)), std::vector<std::int64_t>{100001});
  // One version for every connection: the page's refresh asks one connection when it
  // still answers the version held for all, so a write on another must move it.
  EXPECT_EQ(since(version, 2)["version"], changed["version"]);
  // A write on connection 2 moves the shared version, while connection 1's change list stays
  // empty.
  ASSERT_TRUE(call("toggle_contact_ai", {{"contactId", 100001}, {"enabled", true}}).ok);
  auto after_other = since(changed["version"]);
  EXPECT_GT(after_other["version"], changed["version"]);
  EXPECT_EQ(ids(after_other), std::vector<std::int64_t>{});

  // What the store cannot tell by its own writes answers the whole list.
  auto latest = since(changed["version"])["version"];
  {
    Raw raw(s.fx.db_file());
    // This update goes around the commands, so the store cannot tell which row changed.
    raw.exec("UPDATE contacts SET name = 'de fora' WHERE id = 5");
  }
  auto outside = since(latest);
  // The whole list comes back, marked complete.
  EXPECT_EQ(outside["complete"], true);
  EXPECT_EQ(outside["contacts"].size(), 100000u);
  // After a complete answer its version is current, so the next request is incremental again.
  EXPECT_EQ(since(outside["version"])["complete"], false);

  auto conn2 = resolved(call("create_connection", {{"instanceName", "Outra"}}))["id"];
  auto before_delete = since(outside["version"])["version"];
  // Deleting a connection, even one with no contacts, also forces a complete answer.
  ASSERT_TRUE(call("delete_connection", {{"id", conn2}}).ok);
  EXPECT_EQ(since(before_delete)["complete"], true);
  // A negative version, or one beyond any issued, answers complete as well.
  EXPECT_EQ(since(-1)["complete"], true);
  EXPECT_EQ(since(std::numeric_limits<std::int64_t>::max())["complete"], true);
  // A fractional version is refused.
  EXPECT_EQ(rejection(call("get_contacts", {{"connectionId", s.conn}, {"changedSince", 1.5}})).rfind(
                "invalid args `changedSince` for command `get_contacts`: ", 0),
            0u);
}

// The list asked page by page, each after the key of the last row the page before
// handed on: pages of any size make up the whole list, and writes between two pages
// neither drop nor repeat a contact that was not written.
TEST(Contacts, ListPagesAfterAKeyMakeUpTheWholeList) {
  Store s;
  seed_contacts(s.fx.db_file(), 100000);
  {
    // Ties on every sort column, times missing, and columns another program wrote.
    Raw raw(s.fx.db_file());
    // 300 extra contacts: is_chatting alternating, waiting every fifth, and last_message_at
    // cycling through null, one shared time and an empty string, so many rows tie on every sort
    // column.
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO contacts (connection_id, remote_jid, phone, is_chatting, waiting_human, last_message_at) "
        "SELECT 1, 't' || i || '@s.whatsapp.net', 't' || i, i % 2, i % 5 = 0, "
        "CASE i % 3 WHEN 0 THEN NULL WHEN 1 THEN '2026-06-01T00:00:00.000Z' ELSE '' END FROM n");
    // Three rows with values another program could write: 'sim' in waiting_human, 2 in
    // is_chatting, and non-time text in last_message_at.
    raw.exec(
        "INSERT INTO contacts (connection_id, remote_jid, phone, is_chatting, waiting_human, last_message_at) VALUES "
        "(1, 'a@s.whatsapp.net', 'a', 1, 'sim', 'Zé'), (1, 'b@s.whatsapp.net', 'b', 2, 0, 'x'), "
        "(1, 'c@s.whatsapp.net', 'c', 0, 1, NULL)");
  }
  auto whole = resolved(call("get_contacts", {{"connectionId", s.conn}, {"compact", true}}));
  // 100000 seeded, 300 ties and three odd rows; connection 2's contact is not in this list.
  ASSERT_EQ(whole.size(), 100303u);
  // One page from version 0 with a limit and, after the first, the key from the page before's
  // next, passed through dump and parse to become plain json.
  auto page = [&](std::int64_t limit, const ordered_json& after) {
    json args = {{"connectionId", s.conn}, {"changedSince", 0}, {"compact", true}, {"limit", limit}};
    if (!after.is_null()) args["after"] = json::parse(after.dump());
    return resolved(call("get_contacts", args));
  };
  // between, when given, runs with the page number after each page that has a next, to write
  // between pages.
  auto all_pages = [&](std::int64_t limit, const std::function<void(int)>& between = nullptr) {
    ordered_json rows = ordered_json::array();
    ordered_json after;
    for (int n = 0;; ++n) {
      auto p = page(limit, after);
      // Pages read from version 0 are all complete answers.
      EXPECT_EQ(p["complete"], true);
      EXPECT_LE(p["contacts"].size(), static_cast<size_t>(limit));
      for (auto& r : p["contacts"]) rows.push_back(r);
      if (p["next"].is_null()) {
        // A page without next must be shorter than the limit unless it is empty: with 200000 one
        // page of 100303 has no next, while with 100303 a full page carries next and an empty page
        // closes the list.
        EXPECT_LT(p["contacts"].size(), static_cast<size_t>(limit) + (p["contacts"].empty() ? 1 : 0));
        break;
      }
      after = p["next"];
      if (between) between(n);
    }
    return rows;
  };
  // 777 leaves a short last page, 100303 equals the list size exactly, and 200000 exceeds it.
  for (std::int64_t limit : {1000, 777, 100303, 200000}) EXPECT_EQ(all_pages(limit), whole) << limit;

  // Between pages contacts move up and down the list and new ones arrive; what was
  // written since the first page's version comes with the next refresh.
  const auto version = page(1, nullptr)["version"];
  std::vector<std::int64_t> written;
  auto rows = all_pages(5000, [&](int n) {
    // whole holds compact rows whose first element is the id. After page n the row at position
    // n*5000+10 moves to 2000 and the one at (n*5000+90000) mod 100000 to 2099; for n=0 those are
    // positions 10 and 90000. A new contact dated 2050 is added too.
    const std::int64_t down = whole[static_cast<size_t>(n) * 5000 + 10][0];
    const std::int64_t up = whole[static_cast<size_t>(n * 5000 + 90000) % 100000][0];
    for (auto [id, at] : {std::pair{down, "2000-01-01T00:00:00.000Z"}, std::pair{up, "2099-01-01T00:00:00.000Z"}}) {
      // The current record is read by id and written back with only last_message_at changed.
      auto c = resolved(call("get_contacts", {{"connectionId", s.conn}, {"contactId", id}}))[0];
      c["last_message_at"] = at;
      s.upsert(json::parse(c.dump()));
      written.push_back(id);
    }
    json fresh = contact(s.conn, "novo" + std::to_string(n) + "@s.whatsapp.net");
    fresh["last_message_at"] = "2050-01-01T00:00:00.000Z";
    written.push_back(s.upsert(fresh));
  });
  std::sort(written.begin(), written.end());
  std::map<std::int64_t, int> seen;
  // Counts how often each id appeared across the pages.
  for (const auto& r : rows) ++seen[r[0].get<std::int64_t>()];
  for (const auto& r : whole) {
    const std::int64_t id = r[0];
    // Only contacts never written must appear exactly once; a moved or new one may be seen twice
    // or not at all.
    if (!std::binary_search(written.begin(), written.end(), id)) EXPECT_EQ(seen[id], 1) << "unwritten contact " << id;
  }
  auto changes = resolved(call("get_contacts", {{"connectionId", s.conn}, {"changedSince", version}, {"compact", true},
                                                {"limit", 10}}));
  // Not complete, and no next key although the limit is 10 and more ids than that were written:
  // the limit does not cut this change answer.
  EXPECT_EQ(changes["complete"], false);
  EXPECT_FALSE(changes.contains("next"));
  std::vector<std::int64_t> changed;
  for (const auto& r : changes["contacts"]) changed.push_back(r[0]);
  std::sort(changed.begin(), changed.end());
  // The changes are exactly the contacts written between pages.
  EXPECT_EQ(changed, written);

  // limit must be a positive integer, and after a four-element array whose last element is an
  // integer and whose second is not an object; for most cases only the message prefix is pinned.
  const std::pair<json, const char*> bad[] = {
      {{{"limit", 0}}, "invalid args `limit` for command `get_contacts`: invalid value: 0, expected a positive integer"},
      {{{"limit", -3}}, "invalid args `limit` for command `get_contacts`: "},
      {{{"limit", "10"}}, "invalid args `limit` for command `get_contacts`: "},
      {{{"limit", 10}, {"after", json::array({0, 0, nullptr})}}, "invalid args `after` for command `get_contacts`: "},
      {{{"limit", 10}, {"after", json::array({0, 0, nullptr, "5"})}}, "invalid args `after` for command `get_contacts`: "},
      {{{"limit", 10}, {"after", json::array({0, json::object(), nullptr, 5})}}, "invalid args `after` for command `get_contacts`: "},
      {{{"limit", 10}, {"after", 5}}, "invalid args `after` for command `get_contacts`: "},
  };
  for (const auto& [extra, text] : bad) {
    // Each bad case is merged over a valid base that asks from version 0.
    json args = {{"connectionId", s.conn}, {"changedSince", 0}};
    args.update(extra);
    EXPECT_EQ(rejection(call("get_contacts", args)).rfind(text, 0), 0u) << args.dump() << ": " << rejection(call("get_contacts", args));
  }
}

// A compact row read back as the Contact object it stands for (docs/page-api.md).
ordered_json from_compact_row(const ordered_json& r, std::int64_t conn) {
  // A compact row has nine elements; connection_id is not among them and comes from the caller.
  EXPECT_TRUE(r.is_array() && r.size() == 9u) << r.dump();
  // Bit 1 is ai_enabled, 2 is_chatting and 4 waiting_human; for example 5 stands for AI on and
  // waiting, not chatting.
  const int flags = r[5].get<int>();
  ordered_json c;
  c["id"] = r[0];
  c["connection_id"] = conn;
  c["remote_jid"] = r[1] == 0 ? ordered_json(r[3].get<std::string>() + "@s.whatsapp.net") : r[1];
  c["name"] = r[2];
  c["phone"] = r[3];
  c["profile_pic"] = r[4];
  c["ai_enabled"] = (flags & 1) != 0;
  c["is_chatting"] = (flags & 2) != 0;
  c["waiting_human"] = (flags & 4) != 0;
  c["last_message"] = r[6];
  c["last_message_at"] = r[7];
  c["created_at"] = r[8];
  return c;
}

TEST(Contacts, CompactRowsStandForTheSameRecordsInTheSameOrder) {
  Store s;
  seed_contacts(s.fx.db_file(), 100000);
  {
    // Chats that are not the phone's personal chat, texts to escape, every flag, and
    // columns only the lenient record reader takes.
    Raw raw(s.fx.db_file());
    // Rows whose jids the phone rule cannot rebuild, texts with quotes, a backslash, a newline and
    // non-ASCII characters, empty strings, an empty phone, each flag combination used, and 'sim'
    // in waiting_human.
    raw.exec(
        "INSERT INTO contacts (connection_id, remote_jid, name, phone, profile_pic, ai_enabled, is_chatting, "
        "waiting_human, last_message, last_message_at) VALUES "
        "(1, '120363@lid', NULL, '5511', 'https://pps.whatsapp.net/a.jpg', 0, 1, 1, 'a \"b\" \\ ' || char(10), NULL),"
        "(1, '5512@s.whatsapp.net.x', 'Zé 😀', '5512', NULL, 1, 0, 0, NULL, '2030-01-01T00:00:00.000Z'),"
        "(1, '5513@g.us', '', '5513', '', 0, 0, 1, '', ''),"
        "(1, '@s.whatsapp.net', 'sem número', '', NULL, 1, 1, 0, 'x', '2029-01-01T00:00:00.000Z'),"
        "(1, '5514@s.whatsapp.net', 'lenient', '5514', NULL, 1, 0, 'sim', 'y', '2031-01-01T00:00:00.000Z')");
  }
  auto objects = resolved(call("get_contacts", {{"connectionId", s.conn}}));
  // 100000 seeded plus the five inserted here.
  ASSERT_EQ(objects.size(), 100005u);
  auto decoded = [&](const ordered_json& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& r : rows) out.push_back(from_compact_row(r, s.conn));
    return out;
  };
  auto compact = resolved(call("get_contacts", {{"connectionId", s.conn}, {"compact", true}}));
  // Decoding each compact row gives the same records in the same order as the object list.
  EXPECT_EQ(decoded(compact), objects);
  // The lid jid cannot be rebuilt from the phone, so it travels as text.
  EXPECT_TRUE(std::any_of(compact.begin(), compact.end(), [](const ordered_json& r) { return r[1] == "120363@lid"; }));
  // The text itself keeps to ASCII (an accented name would make the web view hold it at two bytes a character).
  const std::string text = zelvo::testing::call_text("get_contacts", {{"connectionId", s.conn}, {"compact", true}}).text;
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_NE(text.find("\\u00e9 \\ud83d\\ude00"), std::string::npos);
  // changedSince 0 with compact puts compact rows inside the contacts member.
  auto first = resolved(call("get_contacts", {{"connectionId", s.conn}, {"changedSince", 0}, {"compact", true}}));
  EXPECT_EQ(first["complete"], true);
  EXPECT_EQ(decoded(first["contacts"]), objects);

  // The changes since a version, compact as well; objects for false, null or absent.
  ASSERT_TRUE(call("toggle_contact_ai", {{"contactId", 20}, {"enabled", false}}).ok);
  auto changed = resolved(call("get_contacts", {{"connectionId", s.conn}, {"changedSince", first["version"]}, {"compact", true}}));
  EXPECT_EQ(changed["complete"], false);
  ASSERT_EQ(changed["contacts"].size(), 1u);
  EXPECT_EQ(from_compact_row(changed["contacts"][0], s.conn),
            resolved(call("get_contacts", {{"connectionId", s.conn}, {"contactId", 20}}))[0]);
  // compact false or null gives the object list again.
  for (const json& off : {json(false), json(nullptr)})
    EXPECT_EQ(resolved(call("get_contacts", {{"connectionId", s.conn}, {"compact", off}})).size(), 100005u);
  // With contactId, contactId decides: one Contact object.
  EXPECT_EQ(resolved(call("get_contacts", {{"connectionId", s.conn}, {"contactId", 20}, {"compact", true}}))[0]["id"], 20);
  // compact must be a boolean; 1 is refused.
  EXPECT_EQ(rejection(call("get_contacts", {{"connectionId", s.conn}, {"compact", 1}})).rfind(
                "invalid args `compact` for command `get_contacts`: ", 0),
            0u);
}

TEST(Contacts, ColumnReads) {
  struct Case {
    const char* set;
    const char* field;
    json expected;  // value of the field, or a rejection prefix
    bool fails;
  };
  // waiting_human reads leniently, text or an integer beyond 32 bits as false and other nonzero
  // values as true, while ai_enabled and is_chatting refuse such values.
  const Case cases[] = {
      {"waiting_human = 'sim'", "waiting_human", false, false},
      {"waiting_human = 5000000000", "waiting_human", false, false},
      {"waiting_human = 2", "waiting_human", true, false},
      {"ai_enabled = 2", "ai_enabled", true, false},
      {"ai_enabled = 'sim'", "", "DB Error: Invalid column type Text", true},
      {"is_chatting = 5000000000", "", "DB Error: ", true},
      // Digits only: DATETIME affinity stores a number, which is not a text.
      {"last_message_at = '20240501'", "", "DB Error: Invalid column type Integer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    Store s;
    s.upsert(contact(s.conn, "5511@s.whatsapp.net"));
    Raw raw(s.fx.db_file());
    raw.exec(std::string("UPDATE contacts SET ") + c.set);
    auto a = call("get_contacts", {{"connectionId", s.conn}});
    if (c.fails) {
      EXPECT_EQ(rejection(a).rfind(c.expected.get<std::string>(), 0), 0u) << rejection(a);
    } else {
      auto list = resolved(a);
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(json::parse(list[0][c.field].dump()), c.expected);
    }
  }
}

TEST(Contacts, FlagCommands) {
  Store s;
  auto id = s.upsert(contact(s.conn, "5511@s.whatsapp.net"));
  Raw raw(s.fx.db_file());
  auto flags = [&] { return raw.one("SELECT ai_enabled || '|' || waiting_human FROM contacts"); };

  EXPECT_EQ(resolved(call("toggle_contact_ai", {{"contactId", id}, {"enabled", false}})), true);
  // Switching AI off leaves waiting as it was.
  EXPECT_EQ(flags(), "0|0");
  EXPECT_EQ(resolved(call("set_contact_waiting_human", {{"contactId", id}, {"waiting", true}})), true);
  EXPECT_EQ(flags(), "0|1");  // setting the wait leaves the AI switch alone
  EXPECT_EQ(resolved(call("set_contact_waiting_human", {{"contactId", id}, {"waiting", false}})), true);
  EXPECT_EQ(flags(), "1|0");  // clearing it switches the AI back on

  // Unknown contact ids answer true and leave the one row as it was.
  EXPECT_EQ(resolved(call("toggle_contact_ai", {{"contactId", 99}, {"enabled", false}})), true);
  EXPECT_EQ(resolved(call("set_contact_waiting_human", {{"contactId", 99}, {"waiting", true}})), true);
  EXPECT_EQ(resolved(call("set_contact_waiting_human", {{"contactId", 99}, {"waiting", false}})), true);
  EXPECT_EQ(flags(), "1|0");
}

TEST(Messages, SaveAnswersTheCallersRecordAndStoresTheDatabaseTime) {
  Store s;
  auto id = s.upsert(contact(s.conn, "5511@s.whatsapp.net"));
  json m = message(id, s.conn, "olá");
  m["timestamp"] = "1999-01-01 00:00:00";
  // The id 77 is ignored: the answer carries the stored row's id 1.
  m["id"] = 77;
  m["media_base64"] = "QUJD";
  m["media_mime"] = "image/png";
  auto answer = resolved(call("save_message", {{"message", m}}));
  EXPECT_EQ(answer["id"], 1);
  // The answer keeps the caller's timestamp, while the stored one comes from the database.
  EXPECT_EQ(answer["timestamp"], "1999-01-01 00:00:00");

  auto list = resolved(call("get_messages", {{"contactId", id}}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0]["timestamp"], "1999-01-01 00:00:00");
  EXPECT_TRUE(list[0]["timestamp"].is_string());
  auto expected = answer;
  // Apart from the timestamp, the listed message equals the answer, media fields included.
  expected["timestamp"] = list[0]["timestamp"];
  EXPECT_EQ(list[0], expected);
}

TEST(Messages, MediaColumnsReadLeniently) {
  Store s;
  auto id = s.upsert(contact(s.conn, "5511@s.whatsapp.net"));
  ASSERT_TRUE(call("save_message", {{"message", message(id, s.conn, "a")}}).ok);
  Raw raw(s.fx.db_file());
  // Text columns turn numbers into text; a blob is what stays unreadable as text.
  raw.exec("UPDATE chat_messages SET media_mime = x'00ff', media_filename = x'41', media_url = x''");
  // Blobs in the text media columns read as null; media_base64 was never set and is null as well.
  auto list = resolved(call("get_messages", {{"contactId", id}}));
  ASSERT_EQ(list.size(), 1u);
  for (const char* f : {"media_base64", "media_mime", "media_filename", "media_url"})
    EXPECT_TRUE(list[0][f].is_null()) << f;

  // from_ai is read strictly: text there refuses the whole list.
  raw.exec("UPDATE chat_messages SET from_ai = 'yes'");
  EXPECT_EQ(rejection(call("get_messages", {{"contactId", id}})).rfind("DB Error: Invalid column type Text", 0), 0u);
}

TEST(Messages, LimitAndOrder) {
  Store s;
  auto id = s.upsert(contact(s.conn, "5511@s.whatsapp.net"));
  auto other = s.upsert(contact(s.conn, "5522@s.whatsapp.net"));
  Raw raw(s.fx.db_file());
  // 250 messages stored within one second, as a burst would be: ids decide their order.
  raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
           "INSERT INTO chat_messages (contact_id, connection_id, content, timestamp) "
           "SELECT " + std::to_string(id) + ", 1, 'm' || i, '2024-05-01 10:00:00' FROM n");
  // A message of another contact, which must never appear.
  raw.exec("INSERT INTO chat_messages (contact_id, connection_id, content) VALUES (" + std::to_string(other) +
           ", 1, 'elsewhere')");

  struct Case {
    json limit;  // absent when discarded
    size_t count;
    const char* first;
  };
  // Absent or null limit gives the latest 100, 0 gives none and -1 all 250; the latest n come
  // oldest first, so limit 200 starts at m51 and 100 at m151, and the last is always m250.
  const Case cases[] = {
      {json::value_t::discarded, 100, "m151"},
      {nullptr, 100, "m151"},
      {0, 0, ""},
      {-1, 250, "m1"},
      {200, 200, "m51"},
      {1, 1, "m250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    json args = {{"contactId", id}};
    if (!c.limit.is_discarded()) args["limit"] = c.limit;
    auto list = resolved(call("get_messages", args));
    ASSERT_EQ(list.size(), c.count);
    if (!c.count) continue;
    EXPECT_EQ(list.front()["content"], c.first);
    EXPECT_EQ(list.back()["content"], "m250");
    for (size_t i = 1; i < list.size(); ++i)
      ASSERT_LT(list[i - 1]["id"].get<std::int64_t>(), list[i]["id"].get<std::int64_t>());
  }

  // The time decides before the id does.
  raw.exec("UPDATE chat_messages SET timestamp = '2024-05-01 09:00:00' WHERE content = 'm250'");
  auto list = resolved(call("get_messages", {{"contactId", id}, {"limit", 2}}));
  ASSERT_EQ(list.size(), 2u);
  // m250 now has the earliest time and sorts first, so the latest two are m248 and m249.
  EXPECT_EQ(list[0]["content"], "m248");
  EXPECT_EQ(list[1]["content"], "m249");

  // A fractional limit is refused with the i64 type error.
  EXPECT_EQ(rejection(call("get_messages", {{"contactId", id}, {"limit", 2.5}})),
            "invalid args `limit` for command `get_messages`: invalid type: floating point `2.5`, expected i64");
}

// The conversation view reads its list without the bodies, then each body it shows.
TEST(Messages, BodiesLeftOutAndReadOneByOne) {
  Store s;
  auto id = s.upsert(contact(s.conn, "5511@s.whatsapp.net"));
  auto other = s.upsert(contact(s.conn, "5522@s.whatsapp.net"));
  // Saves a message whose media_base64 is the given body and answers the new id.
  auto save = [&](std::int64_t to, const char* text, json body) {
    json m = message(to, s.conn, text);
    m["media_base64"] = body;
    return resolved(call("save_message", {{"message", m}}))["id"].get<std::int64_t>();
  };
  save(id, "plain", nullptr);
  auto four = save(id, "four", "QUJD");
  // An empty body is kept as an empty string.
  save(id, "empty", "");
  auto blob = save(id, "blob", "QQ==");
  auto elsewhere = save(other, "elsewhere", "QUJD");
  Raw raw(s.fx.db_file());
  // This body becomes a blob, which reads as null.
  raw.exec("UPDATE chat_messages SET media_base64 = x'41' WHERE id = " + std::to_string(blob));
  auto whole = resolved(call("get_messages", {{"contactId", id}, {"limit", 200}}));
  ASSERT_EQ(whole.size(), 4u);

  struct Case {
    json up_to;
    std::vector<json> bodies;   // per message, oldest first
    std::vector<json> lengths;  // null: no media_length key
  };
  // A body longer than mediaUpTo is sent as null with its length in media_length, and a shorter
  // one is sent whole: "QUJD" has 4 characters, so 0 and 3 drop it and 4 keeps it. The empty
  // string fits any bound, null means no bound, and a null or blob body gets no media_length.
  const Case cases[] = {
      {0, {nullptr, nullptr, "", nullptr}, {nullptr, 4, nullptr, nullptr}},
      {3, {nullptr, nullptr, "", nullptr}, {nullptr, 4, nullptr, nullptr}},
      {4, {nullptr, "QUJD", "", nullptr}, {nullptr, nullptr, nullptr, nullptr}},
      {nullptr, {nullptr, "QUJD", "", nullptr}, {nullptr, nullptr, nullptr, nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.up_to.dump());
    auto list = resolved(call("get_messages", {{"contactId", id}, {"limit", 200}, {"mediaUpTo", c.up_to}}));
    ASSERT_EQ(list.size(), 4u);
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]["media_base64"].dump(), c.bodies[i].dump()) << i;
      if (c.lengths[i].is_null()) EXPECT_FALSE(list[i].contains("media_length")) << i;
      else EXPECT_EQ(list[i].value("media_length", -1), c.lengths[i].get<int>()) << i;
      // Everything else, and the keys' order, as the whole read gives it.
      auto rest = list[i];
      rest.erase("media_length");
      rest["media_base64"] = whole[i]["media_base64"];
      EXPECT_EQ(rest.dump(), whole[i].dump()) << i;
    }
  }

  // One message with its body; none of another contact, none that is not there.
  auto one = resolved(call("get_messages", {{"contactId", id}, {"messageId", four}}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].dump(), whole[1].dump());
  // Only messages of the given contact: one of another contact, or an unknown id, gives an empty
  // array.
  EXPECT_TRUE(resolved(call("get_messages", {{"contactId", id}, {"messageId", elsewhere}})).empty());
  EXPECT_TRUE(resolved(call("get_messages", {{"contactId", id}, {"messageId", 999}})).empty());
  // messageId must be an integer, and mediaUpTo an integer or null.
  EXPECT_EQ(rejection(call("get_messages", {{"contactId", id}, {"messageId", "x"}})).rfind(
                "invalid args `messageId` for command `get_messages`", 0),
            0u);
  EXPECT_EQ(rejection(call("get_messages", {{"contactId", id}, {"mediaUpTo", true}})).rfind(
                "invalid args `mediaUpTo` for command `get_messages`", 0),
            0u);
}

TEST(ContactsAndMessages, NoDatabase) {
  StateFixture fx(false);
  const std::pair<const char*, json> calls[] = {
      {"upsert_contact", {{"contact", contact(1, "5511@s.whatsapp.net")}}},
      {"get_contacts", {{"connectionId", 1}}},
      {"toggle_contact_ai", {{"contactId", 1}, {"enabled", true}}},
      {"set_contact_waiting_human", {{"contactId", 1}, {"waiting", false}}},
      {"save_message", {{"message", message(1, 1, "oi")}}},
      {"get_messages", {{"contactId", 1}}},
  };
  // Each contact and message command answers "Database not initialized" once its arguments read.
  for (const auto& [name, args] : calls) EXPECT_EQ(rejection(call(name, args)), "Database not initialized") << name;
}

}  // namespace
