#include "posting/PostingState.h"

namespace kelvaro::host {
namespace {

constexpr PostingState kStates[] = {PostingState::Waiting, PostingState::Posted, PostingState::Failed,
                                    PostingState::Resolved, PostingState::Duplicate};

using R = TransitionRule;
// Rows: the state the call is in; columns: post, fail, retry, resolve.
//  - A reference is the billing system's key for the charge: posted again
//    with it is harmless, with another it would be a second charge.
//  - A failed call may be posted: the billing system may have taken it
//    after all (the client's answer was lost); it may fail again with a
//    new reason.
//  - A posted call is on the bill: only the billing system can undo that,
//    so nothing here moves it.  A resolved call was closed by a person.
//  - A duplicate is never billed, only closed by hand once looked at.
constexpr R kRules[5][4] = {
    /* waiting   */ {R::Apply, R::Apply, R::Unchanged, R::Apply},
    /* posted    */ {R::SameOrConflict, R::Conflict, R::Conflict, R::Conflict},
    /* failed    */ {R::Apply, R::SameOrApply, R::Apply, R::Apply},
    /* resolved  */ {R::Conflict, R::Conflict, R::Conflict, R::SameOrConflict},
    /* duplicate */ {R::Conflict, R::Conflict, R::Conflict, R::Apply},
};

}  // namespace

const char* PostingStateName(PostingState state) {
  switch (state) {
    case PostingState::Waiting: return "waiting";
    case PostingState::Posted: return "posted";
    case PostingState::Failed: return "failed";
    case PostingState::Resolved: return "resolved";
    case PostingState::Duplicate: return "duplicate";
  }
  return "waiting";
}

std::optional<PostingState> ParsePostingState(std::string_view name) {
  for (PostingState state : kStates)
    if (name == PostingStateName(state)) return state;
  return std::nullopt;
}

const char* PostingActionName(PostingAction action) {
  switch (action) {
    case PostingAction::Post: return "posted";
    case PostingAction::Fail: return "failed";
    case PostingAction::Retry: return "retry";
    case PostingAction::Resolve: return "resolve";
  }
  return "posted";
}

TransitionRule Transition(PostingState from, PostingAction action) {
  return kRules[static_cast<int>(from)][static_cast<int>(action)];
}

PostingState TargetOf(PostingAction action) {
  switch (action) {
    case PostingAction::Post: return PostingState::Posted;
    case PostingAction::Fail: return PostingState::Failed;
    case PostingAction::Retry: return PostingState::Waiting;
    case PostingAction::Resolve: return PostingState::Resolved;
  }
  return PostingState::Waiting;
}

bool IsGuestTie(std::string_view text) { return text == "occupied" || text == "vacant" || text == "unknown"; }

}  // namespace kelvaro::host
