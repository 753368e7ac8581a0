// The `channel_conversations` table of the session database and its start-up migration.
#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/workspace_tables.hpp"
#include "stores/schema_probe.hpp"

namespace ov::core::session {
namespace {

// The thread is compared through COALESCE in the chat index: SQLite treats two NULLs as
// different, which would let a chat without threads hold two rows.
constexpr const char* kChannelConversationsSchema = R"sql(
CREATE TABLE IF NOT EXISTS channel_conversations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  thread_id TEXT,
  session_id TEXT NOT NULL,
  sender_id TEXT,
  sender_tenant_id TEXT,
  sender_name TEXT,
  chat_type TEXT NOT NULL DEFAULT 'dm',
  source TEXT NOT NULL DEFAULT 'inbound',
  attached_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_channel_conv_chat ON channel_conversations(channel_id, account_id, chat_id, COALESCE(thread_id, ''));
CREATE UNIQUE INDEX IF NOT EXISTS uq_channel_conv_session ON channel_conversations(session_id);
CREATE INDEX IF NOT EXISTS idx_channel_conv_lookup ON channel_conversations(channel_id, account_id, chat_id);
)sql";

bool probe(SQLite::Database& db, const char* sql) {
  return schema::probe_prepares(db, sql, "probing channel_conversations");
}

void run_channel_migration(SQLite::Database& db, const ChannelSchemaAdditions& additions) {
  const bool exists = probe(db, "SELECT id FROM channel_conversations LIMIT 1");
  if (exists) {
    const bool has_source = probe(db, "SELECT source FROM channel_conversations LIMIT 1");
    const bool has_is_primary = probe(db, "SELECT is_primary FROM channel_conversations LIMIT 1");
    // The retired layout kept several chats per session and marked one of them primary; its
    // bindings cannot be carried over to the one-to-one table.
    if (!has_source || has_is_primary) db.exec("DROP TABLE IF EXISTS channel_conversations;");
  }
  db.exec(kChannelConversationsSchema);
  if (additions) additions(db);
  ov::sqlite::add_column_if_missing(db, "channel_conversations", "sender_tenant_id", "TEXT");
}

}  // namespace

bool migrate_channel_conversations(SQLite::Database& db, const ChannelSchemaAdditions& additions) {
  try {
    ov::sqlite::in_transaction(db, [&] { run_channel_migration(db, additions); },
                               ov::sqlite::TransactionMode::Immediate);
    return true;
  } catch (const std::exception& e) {
    OV_LOG_ERROR("channel", "init", "Failed to run channel DB migration: {}", error_text(e));
    return false;
  }
}

}  // namespace ov::core::session
