/*
 * Walks the document's own cursor through the Data children, copying each recognised value
 * straight into the string its caller's slot points to.
 */
#include "protocol/inbound/FieldReader.h"

#include "connection/AsciiCase.h"
#include "xml/XmlDocument.h"

namespace kelvaro {

void ReadFields(XmlDocument& document, std::initializer_list<FieldSlot> slots) {
  while (document.FindChildElement("Data")) {
    document.EnterElement();
    const std::string field = document.ReadAttribute("Field");
    for (const FieldSlot& slot : slots) {
      if (EqualsNoCase(field, slot.name)) {
        *slot.value = document.ReadAttribute("Value");
        break;
      }
    }
    // Pairs with EnterElement on matched and unmatched fields alike, so the next search starts
    // from the parent again.
    document.LeaveElement();
  }
}

}  // namespace kelvaro
