/*
 * Holds the rules of a file's state machine as plain data: each row pairs a current state and an
 * input with the next state and the outputs to carry out on the way. A lookup by state and input
 * picks the row, and the same rows are exposed as a span for code that walks the whole table.
 * Nothing here runs an output or remembers a machine's state; the caller applies both. The
 * remaining functions classify states as idle or busy and turn the enumerators into text.
 */
#include "engine/cedar_file_table.h"

#include <vector>

namespace cedar::engine {

namespace {

using S = FileState;
using I = FileInput;
using O = FileOutput;

// The table is built on the first call and never changed, so pointers and spans into it stay good.
// A state and input pair may appear only once. A row from an idle state to a busy one carries
// `working`, and a row from a busy state to an idle one carries `done_working`; keep that pairing
// when adding rows. A plain local edit runs up_to_date, creating_snapshot, uploading,
// updating_personal_dmd_upload, checking_for_local_work, checking_for_remote_work and back to
// up_to_date, with `status_upload_queued` on the first step and `status_upload_finished` on the
// fourth.
const std::vector<FileTransition>& rows() {
    // clang-format off
    static const std::vector<FileTransition> table = {
        {S::up_to_date, I::local_update, S::creating_snapshot, {O::working, O::status_upload_queued, O::create_local_snapshot}},
        {S::up_to_date, I::existing_local_snapshot, S::uploading, {O::working, O::status_upload_queued, O::begin_upload}},
        {S::up_to_date, I::remote_update, S::downloading, {O::working, O::status_download_queued, O::begin_download}},
        {S::up_to_date, I::existing_conflict, S::conflicted, {}},

        {S::creating_snapshot, I::snapshot_completed, S::uploading, {O::begin_upload}},
        {S::creating_snapshot, I::snapshot_failed, S::checking_for_local_work, {O::status_upload_finished, O::check_for_local_work}},
        {S::creating_snapshot, I::local_update, S::creating_snapshot, {O::queue_local_update}},
        {S::creating_snapshot, I::remote_update, S::creating_snapshot, {O::status_download_queued, O::queue_remote_update}},
        {S::creating_snapshot, I::error, S::failed, {O::cancel_queued_work, O::status_upload_finished, O::done_working}},

        {S::uploading, I::upload_completed, S::updating_personal_dmd_upload, {O::update_personal_dmd_upload}},
        // The snapshot left the store, published with a younger one: nothing to upload.
        {S::uploading, I::no_upload_work, S::checking_for_local_work, {O::status_upload_finished, O::check_for_local_work}},
        {S::uploading, I::local_update, S::uploading, {O::queue_local_update}},
        {S::uploading, I::remote_update, S::uploading, {O::status_download_queued, O::queue_remote_update}},
        {S::uploading, I::cancel, S::failed, {O::cancel_queued_work, O::status_upload_finished, O::done_working}},
        {S::uploading, I::error, S::failed, {O::cancel_queued_work, O::status_upload_finished, O::done_working}},

        {S::updating_personal_dmd_upload, I::personal_dmd_updated, S::checking_for_local_work, {O::status_upload_finished, O::check_for_local_work}},
        {S::updating_personal_dmd_upload, I::local_update, S::updating_personal_dmd_upload, {O::queue_local_update}},
        {S::updating_personal_dmd_upload, I::remote_update, S::updating_personal_dmd_upload, {O::status_download_queued, O::queue_remote_update}},
        {S::updating_personal_dmd_upload, I::cancel, S::failed, {O::cancel_queued_work, O::status_upload_finished, O::done_working}},
        {S::updating_personal_dmd_upload, I::error, S::failed, {O::cancel_queued_work, O::status_upload_finished, O::done_working}},

        {S::downloading, I::download_completed, S::download_checking_ancestor, {O::check_ancestor}},
        {S::downloading, I::local_update, S::downloading, {O::queue_local_update}},
        {S::downloading, I::remote_update, S::downloading, {O::status_download_queued, O::queue_remote_update}},
        {S::downloading, I::cancel, S::failed, {O::cancel_queued_work, O::status_download_finished, O::done_working}},
        {S::downloading, I::error, S::failed, {O::cancel_queued_work, O::status_download_finished, O::done_working}},

        {S::download_checking_ancestor, I::ancestor_matches, S::download_checking_local, {O::check_local_update}},
        // Local changes queued during the download are still to be uploaded.
        {S::download_checking_ancestor, I::ancestor_we_are_newer, S::checking_for_local_work, {O::status_download_finished, O::check_for_local_work}},
        {S::download_checking_ancestor, I::ancestor_mismatch, S::conflicted, {O::mark_download_conflict, O::status_download_finished, O::done_working}},
        {S::download_checking_ancestor, I::remote_update, S::download_checking_ancestor, {O::status_download_queued, O::queue_remote_update}},
        {S::download_checking_ancestor, I::error, S::failed, {O::cancel_queued_work, O::status_download_finished, O::done_working}},

        {S::download_checking_local, I::download_matches, S::updating_personal_dmd_download, {O::perform_remote_update}},
        {S::download_checking_local, I::download_mismatch, S::conflicted, {O::mark_download_conflict, O::status_download_finished, O::done_working}},
        {S::download_checking_local, I::error, S::failed, {O::cancel_queued_work, O::status_download_finished, O::done_working}},

        {S::updating_personal_dmd_download, I::personal_dmd_updated, S::checking_for_local_work, {O::status_download_finished, O::check_for_local_work}},
        {S::updating_personal_dmd_download, I::download_mismatch, S::conflicted, {O::mark_download_conflict, O::status_download_finished, O::done_working}},
        {S::updating_personal_dmd_download, I::fatal_error_download, S::failed, {O::status_download_finished, O::done_working}},
        {S::updating_personal_dmd_download, I::local_update, S::updating_personal_dmd_download, {O::queue_local_update}},
        {S::updating_personal_dmd_download, I::remote_update, S::updating_personal_dmd_download, {O::status_download_queued, O::queue_remote_update}},
        {S::updating_personal_dmd_download, I::cancel, S::failed, {O::cancel_queued_work, O::status_download_finished, O::done_working}},
        {S::updating_personal_dmd_download, I::error, S::failed, {O::cancel_queued_work, O::status_download_finished, O::done_working}},

        {S::checking_for_local_work, I::snapshot_completed, S::uploading, {O::status_upload_queued, O::begin_upload}},
        {S::checking_for_local_work, I::no_upload_work, S::checking_for_remote_work, {O::check_for_remote_work}},
        {S::checking_for_local_work, I::remote_update, S::checking_for_local_work, {O::queue_remote_update}},
        {S::checking_for_local_work, I::error, S::failed, {O::cancel_queued_work, O::done_working}},

        {S::checking_for_remote_work, I::queued_download, S::downloading, {O::begin_download}},
        {S::checking_for_remote_work, I::no_download_work, S::up_to_date, {O::done_working}},
        {S::checking_for_remote_work, I::still_conflicted, S::conflicted, {O::done_working}},
        {S::checking_for_remote_work, I::local_update, S::checking_for_remote_work, {O::queue_local_update}},
        {S::checking_for_remote_work, I::error, S::failed, {O::cancel_queued_work, O::done_working}},

        {S::conflicted, I::local_update, S::conflicted, {}},
        {S::conflicted, I::remote_update, S::downloading, {O::working, O::status_download_queued, O::begin_download}},
        {S::conflicted, I::resolve, S::creating_snapshot, {O::working, O::status_upload_queued, O::create_resolution_snapshot}},
        {S::conflicted, I::personal_dmd_updated, S::conflicted, {O::status_upload_finished}},
        // Only while the conflict is being recorded (the working signal is still set): placing
        // the other version or recording the conflict failed.
        {S::conflicted, I::error, S::failed, {O::cancel_queued_work, O::status_download_finished, O::done_working}},

        {S::failed, I::local_update, S::failed, {}},
        {S::failed, I::remote_update, S::failed, {}},
    };
    // clang-format on
    return table;
}

}  // namespace

// The result points into the static table, so the caller neither owns nor frees it.
const FileTransition* find_transition(FileState state, FileInput input) {
    for (const auto& row : rows()) {
        // The first match wins, so a second row for the same pair would be silently ignored.
        if (row.state == state && row.input == input) {
            return &row;
        }
    }
    // Null means the input has no place in this state, which differs from a row that does nothing:
    // `failed` with `local_update` finds a row that stays in `failed` with no outputs, while
    // `failed` with `resolve` finds none.
    return nullptr;
}

// A view of the same rows without a copy; it outlives the caller because the vector is static.
std::span<const FileTransition> transition_table() { return rows(); }

// Judges by the state alone. A machine that has just entered `conflicted` counts as idle here even
// while its conflict is still being recorded.
bool is_idle(FileState state) {
    // Rows carrying `done_working` lead only to these three states. A new resting state has to be
    // added here as well as to the table.
    return state == S::up_to_date || state == S::conflicted || state == S::failed;
}

// The views refer to string literals, so they never dangle.
std::string_view to_string(FileState state) {
    // Without a default case, a compiler that checks switches over enums can point out a state
    // that was added but not named.
    switch (state) {
        case S::up_to_date: return "up_to_date";
        case S::creating_snapshot: return "creating_snapshot";
        case S::uploading: return "uploading";
        // Kept apart from the download variant because both wait for `personal_dmd_updated`, yet
        // one must finish the upload status and the other the download status.
        case S::updating_personal_dmd_upload: return "updating_personal_dmd_upload";
        case S::downloading: return "downloading";
        case S::download_checking_ancestor: return "download_checking_ancestor";
        case S::download_checking_local: return "download_checking_local";
        case S::updating_personal_dmd_download: return "updating_personal_dmd_download";
        // Local work is looked for before remote work, so a queued local change is uploaded before
        // a queued download begins.
        case S::checking_for_local_work: return "checking_for_local_work";
        case S::checking_for_remote_work: return "checking_for_remote_work";
        case S::conflicted: return "conflicted";
        // No row leads out of this state; local and remote updates are absorbed.
        case S::failed: return "failed";
    }
    // Reached only by a value that matches no case, such as an integer cast to the enum.
    return "unknown";
}

std::string_view to_string(FileInput input) {
    switch (input) {
        case I::local_update: return "local_update";
        // Goes from `up_to_date` straight to `uploading`, since the snapshot need not be made.
        case I::existing_local_snapshot: return "existing_local_snapshot";
        case I::existing_conflict: return "existing_conflict";
        case I::remote_update: return "remote_update";
        case I::snapshot_completed: return "snapshot_completed";
        // Does not end in `failed`: the machine goes on to look for queued work. A failed conflict
        // resolution injects this too.
        case I::snapshot_failed: return "snapshot_failed";
        case I::upload_completed: return "upload_completed";
        case I::personal_dmd_updated: return "personal_dmd_updated";
        case I::download_completed: return "download_completed";
        case I::ancestor_matches: return "ancestor_matches";
        case I::ancestor_mismatch: return "ancestor_mismatch";
        // Drops the download before the local check, so the remote version is not put in place.
        case I::ancestor_we_are_newer: return "ancestor_we_are_newer";
        case I::download_matches: return "download_matches";
        case I::download_mismatch: return "download_mismatch";
        case I::fatal_error_download: return "fatal_error_download";
        // Means different things by state: from `uploading` it leads to the local check, and from
        // that check on to the remote one.
        case I::no_upload_work: return "no_upload_work";
        case I::queued_download: return "queued_download";
        case I::no_download_work: return "no_download_work";
        // Has rows only in the two transfer states and the two personal_dmd states.
        case I::cancel: return "cancel";
        case I::error: return "error";
        case I::resolve: return "resolve";
        // Takes the machine back to `conflicted` instead of `up_to_date` when the queues are empty
        // but the conflict remains.
        case I::still_conflicted: return "still_conflicted";
    }
    return "unknown";
}

std::string_view to_string(FileOutput output) {
    switch (output) {
        case O::working: return "working";
        case O::done_working: return "done_working";
        case O::status_upload_queued: return "status_upload_queued";
        case O::status_upload_finished: return "status_upload_finished";
        case O::status_download_queued: return "status_download_queued";
        case O::status_download_finished: return "status_download_finished";
        case O::create_local_snapshot: return "create_local_snapshot";
        case O::queue_local_update: return "queue_local_update";
        case O::queue_remote_update: return "queue_remote_update";
        case O::check_for_local_work: return "check_for_local_work";
        case O::check_for_remote_work: return "check_for_remote_work";
        // Appears only on rows that lead to `failed`.
        case O::cancel_queued_work: return "cancel_queued_work";
        case O::begin_upload: return "begin_upload";
        case O::update_personal_dmd_upload: return "update_personal_dmd_upload";
        case O::begin_download: return "begin_download";
        case O::check_ancestor: return "check_ancestor";
        case O::check_local_update: return "check_local_update";
        // Emitted only after both the ancestor check and the local check have matched.
        case O::perform_remote_update: return "perform_remote_update";
        // Comes from an ancestor mismatch or from a local mismatch, the latter found either before
        // or during the remote update.
        case O::mark_download_conflict: return "mark_download_conflict";
        case O::create_resolution_snapshot: return "create_resolution_snapshot";
    }
    return "unknown";
}

}  // namespace cedar::engine
