// The journal of a stream run: append, load, decode and materialise.
#include "ov/core/session/stream_journal.hpp"

#include "ov/base/error.hpp"

namespace ov::core::session {

namespace {
[[noreturn]] void not_implemented() { throw ov::Error("not implemented"); }
}  // namespace

std::string encode_journal_event(const JournalEvent&) { not_implemented(); }
JournalEvent journal_event_from_json(const nlohmann::json&) { not_implemented(); }
std::string encode_journal_payload(const std::vector<JournalEvent>&) { not_implemented(); }
std::vector<JournalEvent> decode_journal_payload(std::string_view) { not_implemented(); }
std::string encode_journal_batch(const JournalBatch&) { not_implemented(); }
JournalBatch decode_journal_batch(std::string_view) { not_implemented(); }
std::string journal_checksum(std::string_view) { not_implemented(); }
void validate_journal_batch(const JournalBatch&) { not_implemented(); }
std::vector<std::uint64_t> append_journal_batches(SessionDB&, const std::vector<JournalBatch>&) {
  not_implemented();
}
std::uint64_t append_journal_batch(SessionDB&, const JournalBatch&) { not_implemented(); }
std::vector<StreamJournalBlock> load_stream_journal(SQLite::Database&, std::string_view) { not_implemented(); }
std::vector<StreamJournalBlock> load_stream_journal(SessionDB&, std::string_view) { not_implemented(); }
std::string_view to_string(StreamEventKind) { not_implemented(); }
DecodedJournal decode_journal_events(std::string_view, const std::vector<StreamJournalBlock>&) {
  not_implemented();
}
void materialize_stream_journal(SQLite::Database&, std::string_view, std::uint32_t, std::string_view,
                                std::uint64_t) {
  not_implemented();
}

}  // namespace ov::core::session
