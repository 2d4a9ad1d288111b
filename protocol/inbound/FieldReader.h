// The field reading every inbound handler shares: the Data children of the
// current Msg element, each a (Field, Value) pair.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelvaro {

class XmlDocument;

// One field a handler knows: its name on the wire and where its value goes.
struct FieldSlot {
  std::string_view name;
  std::string* value;
};

// Visits every Data child of the Msg element the document stands on, in
// document order.  A field is matched to the first slot whose name equals
// it ignoring ASCII case; a field that occurs twice keeps its last value,
// an unknown one is skipped, and an absent one leaves its slot untouched.
void ReadFields(XmlDocument& document, std::initializer_list<FieldSlot> slots);

}  // namespace kelvaro
