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

// Whether a member named name takes the key's place from the member that
// stands for it now: none (found false), one named exactly (exact), or one
// named folded, equal to the key ignoring case.
bool takesPlace(std::string_view key, std::string_view name, bool found, bool exact, std::string_view folded);

// Which of an object's members, offered in the order of the text, stands for
// one key. Name keeps the standing member's name: std::string, or
// std::string_view where the names offered outlive the pick.
template <class Name = std::string>
class KeyPick {
 public:
  // Offers the next member's name: true when that member now stands for key
  // in place of any before it, false when it is passed over. key is the same
  // at every call.
  bool offer(std::string_view key, std::string_view name) {
    if (!takesPlace(key, name, found_, exact_, folded_)) return false;
    found_ = true;
    exact_ = name == key;
    folded_ = exact_ ? Name() : Name(name);
    return true;
  }
  // Whether a member stands for the key.
  bool found() const { return found_; }

 private:
  bool found_ = false;
  bool exact_ = false;
  Name folded_;  // the name of the member standing for the key, when not exact
};

}  // namespace mf::json
