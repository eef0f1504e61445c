// The transitions of a file's state machine (CedarFile), as data.
//
// Each row says: in this state, this input leads to that state, and these outputs run, in
// this order, after the state has changed. A (state, input) pair without a row is refused:
// the input's giver gets an error and nothing changes. The machine itself (cedar_file.h)
// gives the outputs their meaning; this file only names them, so that the table can be read
// (and checked) on its own.
//
// Two inputs are this implementation's own, for situations the rest of the table leaves
// without an outcome:
//   snapshot_failed  making the local snapshot of a local change failed; the failure has gone
//                    to whoever asked for the change, and the machine goes on with its queues.
//   error            an output that has no failure path of its own failed; the machine
//                    reports it and gives up on the path (until the next start), rather than
//                    waiting for ever with its working signal set.
//
// A conflict ends; two more inputs serve that:
//   resolve          the user resolved the conflict: a new local snapshot whose parents are our
//                    version and every conflicting one is made and uploaded like any change.
//   still_conflicted the work begun in `conflicted` (another participant's newer version, which
//                    did not end the conflict) is done and conflict rows remain: back there.
// In `conflicted` another participant's snapshot is still downloaded and checked: one that
// descends from our version and from every conflicting one (a resolution made elsewhere) is
// taken and ends the conflict; a newer version of a conflicting participant replaces its
// conflict; an older one is dropped.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace cedar::engine {

// The idle states are up_to_date, conflicted and failed; the machine is working in every
// other one.
enum class FileState {
    up_to_date,
    creating_snapshot,
    uploading,
    updating_personal_dmd_upload,
    downloading,
    download_checking_ancestor,
    download_checking_local,
    updating_personal_dmd_download,
    checking_for_local_work,
    checking_for_remote_work,
    conflicted,
    failed,
};

enum class FileInput {
    local_update,
    existing_local_snapshot,
    existing_conflict,
    remote_update,
    snapshot_completed,
    snapshot_failed,
    upload_completed,
    personal_dmd_updated,
    download_completed,
    ancestor_matches,
    ancestor_mismatch,
    ancestor_we_are_newer,
    download_matches,
    download_mismatch,
    fatal_error_download,
    no_upload_work,
    queued_download,
    no_download_work,
    cancel,
    error,
    resolve,
    still_conflicted,
};

enum class FileOutput {
    working,
    done_working,
    status_upload_queued,
    status_upload_finished,
    status_download_queued,
    status_download_finished,
    create_local_snapshot,
    queue_local_update,
    queue_remote_update,
    check_for_local_work,
    check_for_remote_work,
    cancel_queued_work,
    begin_upload,
    update_personal_dmd_upload,
    begin_download,
    check_ancestor,
    check_local_update,
    perform_remote_update,
    mark_download_conflict,
    create_resolution_snapshot,
};

struct FileTransition {
    FileState state;
    FileInput input;
    FileState next;
    std::vector<FileOutput> outputs;
};

// The row for (state, input), or null when the state refuses the input.
const FileTransition* find_transition(FileState state, FileInput input);

// Every row, in table order.
std::span<const FileTransition> transition_table();

bool is_idle(FileState state);

// The names used in logs and error texts ("up_to_date", "local_update", ...).
std::string_view to_string(FileState state);
std::string_view to_string(FileInput input);
std::string_view to_string(FileOutput output);

}  // namespace cedar::engine
