// The rules by which every JSON reader of the program takes a record's fields
// from the members of an object, written once:
//  - a member stands for a field when its name is the field's key exactly,
//    else when it equals the key ignoring ASCII letter case; a member named
//    exactly wins over any that match only ignoring case, and among those the
//    lowest name in byte order wins;
//  - a repeated name keeps its last value, null included;
//  - null, or no member standing for the field, leaves the field as it is,
//    except a list, which null empties.
// The order of the members in the text makes no difference but for a
// repeated name: the document reader (json::Value keeps its keys sorted, and
// a repeated key's last value) and the readers that go through the text
// member by member choose the same member.
#pragma once

#include <string>
#include <string_view>

namespace mf::json {

// Which of an object's members, offered in the order of the text, stands for
// one key.
class KeyPick {
 public:
  // Offers the next member's name: true when that member now stands for key
  // in place of any before it, false when it is passed over. key is the same
  // at every call.
  bool offer(std::string_view key, std::string_view name);
  // Whether a member stands for the key.
  bool found() const { return found_; }

 private:
  bool found_ = false;
  bool exact_ = false;
  std::string folded_;  // the name of the member standing for the key, when not exact
};

}  // namespace mf::json
