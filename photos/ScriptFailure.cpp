/*
 * Stores the error number and message that a ScriptFailure carries.
 */
#include "photos/ScriptFailure.h"

namespace kv {

ScriptFailure::ScriptFailure(std::int64_t code, std::string message) : code_(code), message_(std::move(message)) {}

}  // namespace kv
