// ov/core/session/stream_spool.hpp: the emergency spool of stream journal batches.
//
// When a journal batch cannot reach the session database in time it is appended to a file
// of its run, so that it survives a crash; start-up recovery later imports the file back into
// the journal and removes it. Files live in `<data root>/stream_spool` (mode 0700), one per
// run, named `<run id>.log` (mode 0600). A file is a sequence of frames with no header:
//
//   8 bytes   payload length L, unsigned 64-bit little-endian, 1 <= L <= 16 MiB
//   L bytes   compact JSON {"version":1,"checksum":"<hex>","batch":<JournalBatch>}
//
// `checksum` is the BLAKE3 digest (64 lower-case hex digits) of the batch's compact JSON, so a
// torn or altered tail is detected and everything before it still reads:
//
//   append_stream_spool(run_id, batch);                 // one durable frame
//   import_stream_spool(*db, run_id);                   // into the journal, then removed
//
//   // start-up recovery, with no writer running:
//   StreamSpoolRead read = read_stream_spool(run_id);   // intact batches + damage text
//   if (read.damage) quarantine_stream_spool(run_id);   // "<run id>.corrupt.<ms>.log"
//   else remove_stream_spool(run_id);
//
// An import first moves the run's file aside ("<run id>.import.<n>.log", n counting from 1),
// so a frame appended while it reads starts a new file instead of being removed unread; the
// aside files stay until their frames are in the journal. Reading, quarantine, removal and
// the listing treat a run's aside files and its file as one spool, aside files first.
//
// Every operation refuses a run id that is not a UUID ("invalid stream run id"), a spool
// directory that is a symbolic link ("stream spool directory may not be a symlink") or lies
// outside the canonical data root ("stream spool directory escapes the data root"), and a
// spool file that is a symbolic link ("stream spool file may not be a symlink") or not
// directly inside the spool directory ("stream spool file escapes the spool directory").
// All functions block on the file system and throw ov::Error.
// Thread safety: any thread; appends to one run's file must not overlap (one writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/session/stream_journal.hpp"

namespace ov::core::session {

class SessionDB;

// Largest frame payload written or accepted.
inline constexpr std::uint64_t kMaxStreamSpoolFrameBytes = 16 * 1024 * 1024;

// Resolves `<data root>/stream_spool`: creates it when missing, refuses a symbolic link, sets
// mode 0700 and checks that its canonical path lies inside the canonical data root. Returns
// the canonical directory.
std::filesystem::path ensure_stream_spool_dir();

// `<spool dir>/<run id>.log` (the file need not exist), after the checks listed above.
std::filesystem::path stream_spool_path(std::string_view run_id);

// Appends one frame carrying `batch` to the run's spool file, creating it with mode 0600, and
// flushes the data (and, for a new file, the directory entry) to the device. A payload above
// the maximum is refused before anything is written ("stream spool frame exceeds maximum
// size"). A write or flush that fails cuts the file back to where the frame began before the
// error is thrown, so a failed frame never hides the frames appended after it. The append
// holds an exclusive lock on the file while it writes; a file that an import moved aside
// meanwhile is left alone and the frame goes to a new file.
void append_stream_spool(std::string_view run_id, const JournalBatch& batch);
// The same for the run the batch names.
inline void append_spool_frame(const JournalBatch& batch) { append_stream_spool(batch.run_id, batch); }

// What a spool file held.
struct StreamSpoolRead {
  std::vector<JournalBatch> batches;  // the intact frames' batches, in file order
  // Set when reading stopped at a bad frame (numbered from 1): "truncated stream spool header
  // at frame N", "invalid stream spool frame length at frame N", "truncated stream spool
  // payload at frame N", "invalid stream spool payload at frame N", "unsupported stream spool
  // frame version at frame N", "stream spool checksum mismatch at frame N".
  std::optional<std::string> damage;
};

// Reads the run's spool (its aside files, then its file) frame by frame, frames numbered
// across the files, stopping at the first bad frame. A run without files reads as no batches
// and no damage. Throws when a file cannot be opened or read.
StreamSpoolRead read_stream_spool(std::string_view run_id);
inline StreamSpoolRead read_spool_frames(std::string_view run_id) { return read_stream_spool(run_id); }

// Imports the run's spool into the journal and removes it; returns the number of batches
// imported (blocks already in the journal with the same content count, unwritten). In order:
// the run's file is moved aside; every aside file is locked and read; damage fails with
// "cannot import damaged emergency spool for run R: <damage>" and nothing is imported; the
// batches go to append_journal_batches in one transaction (its errors fail the import); the
// aside files are removed. Every failure leaves the files where they are, so a later import
// or start-up recovery finds every frame again; a damaged spool is never removed here. Frames
// appended while the import runs go to a new file, which the next import takes. Imports of
// one run must not overlap (the run's coordinator or start-up recovery runs them).
std::size_t import_stream_spool(SessionDB& db, std::string_view run_id);

// Moves the run's spool files, in the same directory, to "<run id>.corrupt.<unix ms>.log"
// (one later millisecond for each further file) and returns the first new path. A run
// without files is no error (nothing returned); a target that is not a regular file is
// refused ("stream spool quarantine target is not a regular file").
std::optional<std::filesystem::path> quarantine_stream_spool(std::string_view run_id);

// Deletes the run's spool files. Missing files are no error; a target that is not a regular
// file is refused ("stream spool removal target is not a regular file").
void remove_stream_spool(std::string_view run_id);

// The run ids that have a spool file or an aside file: regular files (symbolic links
// skipped) named "<uuid>.log" or "<uuid>.import.<n>.log", ascending, each once. Quarantined
// and foreign files are not listed.
std::vector<std::string> list_spooled_stream_runs();
inline std::vector<std::string> list_spooled_runs() { return list_spooled_stream_runs(); }

}  // namespace ov::core::session

namespace ov::core {

// Removes the emergency stream spool file of the run `run_id` ({data}/stream_spool/
// <run_id>.log). A missing file is success. The path is examined without following a
// symbolic link; anything but a regular file is refused with "stream spool removal target is
// not a regular file". Throws ov::Error (also for a run id that is not a single path
// component).
void remove_stream_spool_file(std::string_view run_id);

}  // namespace ov::core
