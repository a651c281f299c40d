// Stable codes of the engine's refusals, for callers that tell failures apart.
//
// The engine refuses with fixed messages (std::runtime_error for a report or request it cannot
// use, std::invalid_argument for a value it does not take). Messages stay as they are, typos
// included, because callers already compare them; each also has a code that will not change
// when a message is reworded, and that a binding attaches to the error it raises.
#pragma once

#include <string_view>

namespace dfe {

// The code of an engine refusal with message `message`: the code of its entry in the table of
// fixed messages (messages with variable parts by their fixed start or a fixed part inside),
// or null when the message is no fixed refusal of the engine.
const char* errorCodeOf(std::string_view message);

}  // namespace dfe
