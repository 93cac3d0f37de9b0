// The service's state table: each change it allows, and some it refuses;
// and the order in which requests held back by a step are served.
// Every in-process service in this binary fails its test on a refused
// change, so the state machine's tests show the table is whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/Service.h"
#include "service/ServiceState.h"

namespace {

using service::Event;
using service::State;

void FailOnRefusedChange(State from, Event event) {
  ADD_FAILURE() << "the state table has no change from " << service::StateName(from) << " on "
                << service::EventName(event);
}

// Set before any test runs, in every process of this binary.
const bool kHooked = [] {
  service::SetRefusedChangeHook(FailOnRefusedChange);
  return true;
}();

struct Row {
  State from;
  Event event;
  bool allowed;
  State to;
};

constexpr State kAll[] = {State::kLoggingIn, State::kLoggedIn, State::kRetrying, State::kLoggedOut,
                          State::kStopped};

TEST(ServiceTransitions, TableAllowsAndRefuses) {
  ASSERT_TRUE(kHooked);
  const Row rows[] = {
      {State::kLoggingIn, Event::kAttempt, true, State::kLoggingIn},
      {State::kRetrying, Event::kAttempt, true, State::kLoggingIn},
      {State::kLoggingIn, Event::kLoggedIn, true, State::kLoggedIn},
      {State::kLoggingIn, Event::kFailed, true, State::kRetrying},
      {State::kLoggingIn, Event::kRefused, true, State::kStopped},
      {State::kLoggedIn, Event::kDropped, true, State::kRetrying},
      {State::kLoggedIn, Event::kLoggedOff, true, State::kLoggedOut},
      {State::kLoggedIn, Event::kReloaded, true, State::kRetrying},
      {State::kLoggingIn, Event::kLoggedOff, true, State::kLoggedOut},
      {State::kRetrying, Event::kLoggedOff, true, State::kLoggedOut},
      {State::kLoggedOut, Event::kLoggedOff, true, State::kLoggedOut},
      {State::kLoggedOut, Event::kLoginRequested, true, State::kRetrying},
      {State::kRetrying, Event::kLoginRequested, true, State::kRetrying},
      // Refused: none of these can happen; one that did is a fault.
      {State::kLoggedIn, Event::kAttempt, false, State::kLoggedIn},
      {State::kLoggedOut, Event::kAttempt, false, State::kLoggedOut},
      {State::kRetrying, Event::kLoggedIn, false, State::kRetrying},
      {State::kLoggedIn, Event::kLoggedIn, false, State::kLoggedIn},
      {State::kRetrying, Event::kDropped, false, State::kRetrying},
      {State::kLoggedIn, Event::kFailed, false, State::kLoggedIn},
      {State::kLoggedIn, Event::kLoginRequested, false, State::kLoggedIn},
      {State::kLoggingIn, Event::kLoginRequested, false, State::kLoggingIn},
      {State::kLoggedOut, Event::kReloaded, false, State::kLoggedOut},
      {State::kStopped, Event::kAttempt, false, State::kStopped},
      {State::kStopped, Event::kLoggedOff, false, State::kStopped},
      {State::kStopped, Event::kStopped, false, State::kStopped},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(service::StateName(row.from)) + " on " +
                 service::EventName(row.event));
    State to = row.from;
    EXPECT_EQ(service::NextState(row.from, row.event, &to), row.allowed);
    EXPECT_EQ(to, row.to);
  }
}

TEST(ServiceTransitions, StopAndEndLeadToStopped) {
  for (State from : kAll) {
    SCOPED_TRACE(service::StateName(from));
    State to = from;
    EXPECT_EQ(service::NextState(from, Event::kEnded, &to), true);
    EXPECT_EQ(to, State::kStopped);
    if (from == State::kStopped) continue;
    to = from;
    EXPECT_EQ(service::NextState(from, Event::kStopped, &to), true);
    EXPECT_EQ(to, State::kStopped);
  }
}

// Served first things first, whatever order they were asked in; each once.
TEST(ServiceTransitions, RequestsAreServedInTheirFixedOrder) {
  using service::Request;
  service::Requests pending;
  Request first = Request::kAttempt;
  EXPECT_FALSE(pending.First(&first));
  for (Request r : {Request::kAttempt, Request::kLogout, Request::kAttempt, Request::kRelogin,
                    Request::kReload}) {
    pending.Add(r);
  }
  std::vector<Request> served;
  while (pending.First(&first)) {
    served.push_back(first);
    pending.Remove(first);
  }
  EXPECT_EQ(served, (std::vector<Request>{Request::kReload, Request::kRelogin, Request::kLogout,
                                          Request::kAttempt}));
  pending.Add(Request::kLogout);
  pending.Remove(Request::kAttempt);  // one not held: nothing else changes
  EXPECT_TRUE(pending.Has(Request::kLogout));
  EXPECT_FALSE(pending.Has(Request::kAttempt));
}

}  // namespace
