// The start-up agreement of a folder's personal directory with its folder database.
//
// A device may stop after recording a download or an upload in the folder database but before
// linking it in its personal directory. Before its services start, the folder service makes
// the personal directory agree with the database, taking the database as right: every path
// whose capability there differs from the one the personal directory lists is linked again.
// Failures (an unreachable node, above all) are logged and the whole step is tried again after
// exactly 5 seconds, without limit; cancelling the awaiting operation ends the retrying.
//
// The node answers an upload before the object is durable, so after a power loss of the node
// it may refuse to link a snapshot it lost ("not stored"). Waiting does not bring it back: the
// path's stored local snapshot is published again (the same content gives the same
// capability) and linked. A path with nothing stored to publish again, or lost again at once,
// is logged and left for the file's state machine; the agreement does not wait on it.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "config/folder_config.h"
#include "engine/participants.h"
#include "snapshot/local_links.h"

#include <functional>
#include <memory>

namespace cedar::engine {

// This device's personal directory as the collective lists it (`reader`: the participant with
// `is_self` true, or null when there is none, as on a read-only member) and the writer of it
// (never null).
struct PersonalDirectory {
    std::shared_ptr<IParticipant> reader;
    IWriteableParticipant* writer = nullptr;
};

using GetParticipants = std::function<asio::awaitable<PersonalDirectory>()>;

// Publishes a stored local snapshot (with its unpublished local parents) and records it as the
// path's current snapshot, at once (UploaderService::publish_now).
using PublishAgain =
    std::function<asio::awaitable<snapshot::RemoteSnapshot>(std::shared_ptr<snapshot::LocalSnapshot>)>;

inline constexpr double personal_dmd_retry_seconds = 5.0;

// Logged as the action "confirm-personal-dmd-state" (field "folder"): a message per path, of
// the path's type, with "status" "no-entry" / "updating" / "good"; "no-files" when the database
// lists none; "error" (field "e") for each failed attempt; "publishing-again" and
// "not-stored" for a path whose snapshot the node lost. Completes once they agree.
asio::awaitable<void> maybe_update_personal_dmd_to_local(async::Clock& clock, config::CedarFolderConfig& config,
                                                         GetParticipants get_participants,
                                                         PublishAgain publish_again);

}  // namespace cedar::engine
