// Temporary: no SSH until the dial lands.
#include "nas/dial.hpp"

namespace qv {

Result<RemotePtr> dialNAS(const Context&, const connectionInput&, const std::string&) {
    return fail("NAS nicht erreichbar.");
}

Status validateConnection(const connectionInput&) { return {}; }

}  // namespace qv
