// The installation's identity: two random identifiers and a change counter
// kept in the local store, and the label of the local time zone.
//
// Store entries, each the raw text: "client_id" and "device_id" hold an
// upper-case version-4 UUID made on the first read and never changed;
// "change_id" holds the counter in decimal, "0" on the first read and one more
// on every later read.
#pragma once

#include <cstdint>
#include <string>

#include "common/instant.hpp"
#include "common/result.hpp"
#include "store/store.hpp"

namespace mf::identity {

class Identity {
 public:
  // The identifiers live in store; the time-zone label is read from clock.
  Identity(store::Store& store, Clock clock);

  // The client identifier, created on first use; the store's error otherwise.
  Result<std::string> GetClientId();

  // The device identifier, created on first use. A store error is written to
  // the diagnostic log and gives an empty identifier.
  std::string GetDeviceId();
  // As GetDeviceId, but reports the store's error (ErrInUse, say). A stored
  // empty identifier is a damaged one: it is made anew, as on first use, and
  // the repair logged.
  Result<std::string> TryDeviceId();

  // The next change number: 0, 0, 1, 2, 3, ... on a fresh store (the
  // creating read returns the stored "0" and so does the first advancing
  // one). Text that is not a decimal integer counts as 0. Store errors give 0.
  int64_t GetNewChangeId();
  // As GetNewChangeId, but reports the store's error.
  Result<int64_t> TryNewChangeId();
  // count change numbers at once, in one store access: returns the first of
  // count consecutive numbers that no other call, in this process or
  // another, hands out. The counter moves by count (on a fresh store it
  // starts at 0 and then holds count).
  Result<int64_t> TakeChangeIds(int64_t count);

  // "GMT+05:00": the local zone's offset from UTC now, in whole hours
  // truncated toward zero.
  std::string GetTimeZone() const;

 private:
  store::Store& store_;
  Clock clock_;
};

// The label for an offset in seconds east of Greenwich.
std::string timeZoneLabel(int32_t offsetSeconds);

// A new random identifier: a version-4 UUID in upper case. Ends the process at
// once when the random source cannot be set up.
std::string newIdentifier();

// A new random version-4 UUID in lower case.
std::string newLowerCaseIdentifier();

// The decimal integer in text (an optional sign, then digits only), or 0.
int64_t parseCounter(const std::string& text);

}  // namespace mf::identity
