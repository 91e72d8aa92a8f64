// The session record and its progress callback.
#include "session/app.hpp"

#include "inspection/discover.hpp"
#include "inspection/media.hpp"
#include "inspection/unit_finder.hpp"
#include "install/install_run.hpp"
#include "nas/dial.hpp"

namespace qv {

// Fills the session record with its fixed values and with the real NAS steps, each behind a
// replaceable function object, so that callers go through the members instead of naming the
// functions. Progress reports later replace the operation state through update.
app::app(std::string token_, std::string host_, std::string knownFile_)
    : token(std::move(token_)),
      host(std::move(host_)),
      knownFile(std::move(knownFile_)),
      lastUse(Clock::now()),
      dial([](const Context& ctx, const connectionInput& in, const std::string& known) {
          return dialNAS(ctx, in, known);
      }),
      discover([](const Context& ctx, remote& nas) { return qv::discover(ctx, nas); }),
      listFolders([](const Context& ctx, remote& nas, std::string_view platform,
                     std::string_view path) { return qv::listFolders(ctx, nas, platform, path); }),
      install([](const Context& ctx, remote& nas, const installPlan& plan, std::string_view payload,
                 const ProgressFn& update) {
          return installUsingImage(ctx, nas, plan, payload, update);
      }),
      findUnits([](const Context& ctx) { return qv::findUnits(ctx); }),
      pageFiles(embeddedAssets()) {}

// Copies the whole report under mu, so a reader holding mu never sees half of one. The mutex is
// not recursive: callers must not hold it already.
void app::update(const progress& p) {
    std::lock_guard lock(mu);
    state = p;
}

}  // namespace qv
