// A stored call's place in the posting queue, and the rules that move it.
//
//   waiting    stored, not yet in the billing system
//   posted     the billing system has it, under its reference
//   failed     the billing system refused it, with the reason
//   resolved   closed by hand, with a note
//   duplicate  a second copy of a call the store already has (calls_once)
//
// The transitions are a table (Transition), so that the guide, the code
// and the test read the same rules.
#pragma once

#include <optional>
#include <string_view>

namespace kelvaro::host {

enum class PostingState { Waiting, Posted, Failed, Resolved, Duplicate };

// "waiting", "posted", ... as the store writes them.
const char* PostingStateName(PostingState state);
std::optional<PostingState> ParsePostingState(std::string_view name);

enum class PostingAction { Post, Fail, Retry, Resolve };
const char* PostingActionName(PostingAction action);

// What an action does from a state:
//   Apply           the call moves to the action's state
//   SameOrConflict  the call is there already: unchanged when the text
//                   (reference, note) is the same, a conflict when not
//   SameOrApply     the call is there already: unchanged when the text
//                   (reason) is the same, the new text kept when not
//   Unchanged       nothing to do (retry of a waiting call)
//   Conflict        refused: the call's state does not allow it
enum class TransitionRule { Apply, SameOrConflict, SameOrApply, Unchanged, Conflict };

TransitionRule Transition(PostingState from, PostingAction action);

// The state an action leads to when it applies.
PostingState TargetOf(PostingAction action);

// "occupied", "vacant" or "unknown": the ties a call can have to a guest.
bool IsGuestTie(std::string_view text);

}  // namespace kelvaro::host
