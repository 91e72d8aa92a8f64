// Placeholder until the session start-up lands.
#include "session/startup.hpp"

namespace qv {

int runAssistant(int, char**) { return 0; }

}  // namespace qv
