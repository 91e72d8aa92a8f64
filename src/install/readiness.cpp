// The readiness probe and the wait around it.
#include "install/readiness.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "inspection/install_location.hpp"

namespace qv {

// The access key comes on standard input: the key of the pairing record, which the helper must
// accept whatever its own environment holds, and never on a command line.
const std::string_view kHealthProbeScript =
    "(async()=>{const key=require('fs').readFileSync(0,'utf8').trim();const "
    "base='http://127.0.0.1:9487';const h=await "
    "fetch(base+'/health',{signal:AbortSignal.timeout(5000)});const j=await "
    "h.json();if(!h.ok||j.service!=='Quorvia NAS "
    "Helper'||j.status!=='ready')process.exit(1);const s=await "
    "fetch(base+'/v1/status',{headers:{Authorization:'Bearer "
    "'+key},signal:AbortSignal.timeout(5000)});if(!s.ok)process.exit(2);"
    "console.log(JSON.stringify({ready:true,version:j.version}));})().catch(()=>process.exit(3));";

namespace {

constexpr std::string_view kHelperVersion = settings::helperVersion;

constexpr const char* kNotReadyMessage =
    "Der Container läuft, aber der Helper ist noch nicht bereit. Bitte den Status in der "
    "NAS-Container-App prüfen; die Installation wird nicht als erfolgreich angezeigt.";

}  // namespace

bool probeSaysReady(std::string_view output) {
    const auto doc = nlohmann::json::parse(trimAsciiSpace(output), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return false;
    std::optional<bool> ready;
    std::optional<std::string> version;
    for (const auto& [key, value] : doc.items()) {
        const std::string k = lowerAscii(key);
        if (k == "ready") {
            if (value.is_null())
                continue;
            if (!value.is_boolean())
                return false;
            ready = value.get<bool>();
        } else if (k == "version") {
            if (value.is_null())
                continue;
            if (!value.is_string())
                return false;
            version = value.get<std::string>();
        }
    }
    return ready.value_or(false) && version.value_or("") == kHelperVersion;
}

// Waits until the helper answers with the expected version and accepts the given key.
Status waitUntilReady(const Context& ctx, const connectedNas& nas, const std::string& key,
                      const installTimings& timings) {
    const auto until = Clock::now() + timings.readyWait;
    const std::string probe = nas.docker.execWithInput(
        kHelperContainerName, {"node", "-e", std::string(kHealthProbeScript)});
    const std::string input = key + "\n";
    for (;;) {
        if (Clock::now() >= until)
            return fail(kNotReadyMessage);
        {
            const Context attempt = Context::withTimeout(ctx, timings.probeAttempt);
            CancelOnExit release(attempt);
            RunResult r = nas.shell().Run(attempt, probe, input);
            if (r.ok() && probeSaysReady(r.output))
                return {};
            // A connection that is gone leaves nothing to repeat the probe on.
            if (r.error && r.error->is(ErrorKind::ConnectionLost))
                return fail(kNotReadyMessage);
        }
        if (ctx.waitFor(timings.probePause))
            return fail(*ctx.err());
    }
}

}  // namespace qv
