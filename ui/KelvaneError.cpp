/*
 * Stores the fields with a redacted detail and fixes the user text once; the override is used if
 * present, otherwise the situation's message with the quantity.
 */
#include "ui/KelvaneError.h"

#include "core/Redaction.h"
#include "ui/StatusCopy.h"

namespace kv {

// userText_ is declared after messageOverride_, so this initializer reads the override after it
// has been moved in.
KelvaneError::KelvaneError(Situation situation, std::string detail, std::optional<std::int64_t> quantity,
                           std::optional<std::string> messageOverride)
    : situation_(situation),
      detail_(redact(detail)),
      quantity_(quantity),
      messageOverride_(std::move(messageOverride)),
      userText_(messageOverride_ ? *messageOverride_ : situationMessage(situation_, quantity_)) {}

}  // namespace kv
