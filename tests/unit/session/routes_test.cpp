// The API routes with fake NAS steps: meta, status, connect, folders, install and quit, and the
// installation task's outcome in the operation state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/platform.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "fixture.hpp"
#include "inspection/discover.hpp"
#include "install/clean_failure.hpp"
#include "install/install_plan.hpp"
#include "session/failure_kind.hpp"
#include "session/routes.hpp"
#include "support/plan.hpp"

using namespace qvtest;

namespace {

// Connects through the route with the fake dial; returns the remote it stored.
std::shared_ptr<FakeRemote> connect(testSession& a) {
    // The caller gets the same pointer that the fake dial hands to the session, so a test can
    // compare it with the stored link and still read its count of closes after the session has let
    // the connection go.
    auto remote = quietRemote();
    // Captured by value: the lambda stays in the session's steps after this function returns, so a
    // reference to the local pointer would dangle.
    a.steps.dial = [remote](const qv::Context&, const qv::connectionInput&,
                            const std::string&) -> qv::Result<qv::RemotePtr> { return remote; };
    auto w = call(a, pageRequest(a, "POST", "/api/connect", kConnectBody));
    // EXPECT, not ASSERT: a fatal gtest assertion needs a function that returns void, and this one
    // returns the remote. The body is printed to show why a connect was refused.
    EXPECT_EQ(w.status, 200) << w.body;
    return remote;
}

qv::progress status(qv::session& a) {
    return a.view().report;
}

// A selection the checks accept.
qv::selection movies() {
    // One movie folder and a port from 1024 to 65535 other than the reserved 9488 are enough for
    // beginInstall to hand out a job.
    qv::selection sel;
    sel.Movies = "/volume1/m";
    sel.Port = 9487;
    return sel;
}

// A plan for tests in which the installation step is a fake.
qv::installPlan anyPlan() {
    // Built straight through makePlan, so a test can call runInstallation with a job of its own,
    // without a connect or beginInstall before it.
    qv::selection s;
    s.Port = 9487;
    s.Movies = "/volume1/Filme";
    return makePlan(s);
}

TEST(Meta, ReportsVersionAndSwitches) {
    auto a = makeSession();
    auto w = call(*a, pageRequest(*a, "GET", "/api/meta"));
    ASSERT_EQ(w.status, 200);
    auto j = bodyJson(w);
    // The expected values are read from the settings instead of being written out, so the test
    // holds for a build with the switches on or off.
    EXPECT_EQ(j["version"], std::string(qv::settings::version));
    EXPECT_EQ(j["platform"], std::string(qv::settings::defaultPlatformSwitch));
    EXPECT_EQ(j["prebuilt"], qv::settings::switchOn(qv::settings::prebuiltImageSwitch));
    EXPECT_EQ(j["downloadImage"], qv::settings::switchOn(qv::settings::imageDownloadSwitch));
    // Images held by the session make the answer true whatever the switch says. An empty bundle
    // will do, since the pointer being set is what counts here.
    a->images = std::make_shared<qv::imageBundle>();
    EXPECT_EQ(bodyJson(call(*a, pageRequest(*a, "GET", "/api/meta")))["prebuilt"], true);
}

TEST(Status, StartsEmptyWithoutConnection) {
    auto a = makeSession();
    auto w = call(*a, pageRequest(*a, "GET", "/api/status"));
    EXPECT_EQ(w.status, 200);
    // Compared as text, not as parsed JSON, so the order of the keys, the final newline and the
    // absence of keys such as "connection" and "kind" are checked too.
    EXPECT_EQ(w.body, R"({"phase":"","detail":"","running":false,"ready":false,"failed":false})"
                      "\n");
}

TEST(Connect, SignsInTrimsAndKeepsNoPassword) {
    auto a = makeSession();
    // Filled by the fake dial, so it holds the input as the route passes it on: trimmed, with the
    // default port put in, and still with its password.
    qv::connectionInput seen;
    auto remote = quietRemote();
    a->steps.dial = [&](const qv::Context& ctx, const qv::connectionInput& in,
                        const std::string& known) -> qv::Result<qv::RemotePtr> {
        seen = in;
        EXPECT_EQ(known, a->knownFile);
        // The dial has to run under a time limit; without one, a NAS that never answers could keep
        // the session busy for as long as the attempt hangs.
        EXPECT_TRUE(ctx.deadline().has_value());
        return remote;
    };
    a->steps.listFolders = [](const qv::Context&, qv::remote&, qv::nasPlatform platform,
                              std::string_view path) -> qv::Result<std::vector<qv::folder>> {
        EXPECT_EQ(platform, qv::nasPlatform::ugreen);
        // The first listing asks with an empty path, since no folder has been chosen yet.
        EXPECT_EQ(path, "");
        // Deliberately not in alphabetical order: the connect answer below gives the folders in
        // the order the step delivered them, while /api/folders sorts its list.
        return std::vector<qv::folder>{{"/volume1/zeta", "zeta"}, {"/volume1/Alpha", "Alpha"}};
    };
    // An earlier finished installation is forgotten by a new connect.
    qv::progress failed = qv::stepReport(qv::step::stopped, "");
    // A failed end state is stored before the connect. The report has to equal a default-built
    // progress afterwards, so both the phase and the flag must be gone.
    failed.Failed = true;
    a->update(failed);

    // Port 0 stands for "not given" and becomes 22. Host and user lose the white space around
    // them: " nas.local " arrives as "nas.local", and "\tadmin ", whose \t is a JSON escape
    // decoded by the parser, as "admin".
    auto w =
        call(*a, pageRequest(*a, "POST", "/api/connect",
                             R"({"platform":"ugreen","host":" nas.local ","port":0,)"
                             R"("user":"\tadmin ","password":" pw ","fingerprint":"SHA256:f"})"));
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.body, R"({"connected":true,"folders":[{"path":"/volume1/zeta","name":"zeta"},)"
                      R"({"path":"/volume1/Alpha","name":"Alpha"}]})"
                      "\n");
    EXPECT_EQ(seen.Host, "nas.local");
    EXPECT_EQ(seen.User, "admin");
    EXPECT_EQ(seen.Port, 22);
    // The password is not trimmed, because spaces can be part of it.
    EXPECT_EQ(seen.Password.view(), " pw ");
    EXPECT_EQ(seen.Fingerprint, "SHA256:f");

    const qv::sessionView after = a->view();
    EXPECT_EQ(after.nas.link, remote);
    EXPECT_EQ(after.nas.platform, qv::nasPlatform::ugreen);
    // This test sets no discover step, so the path is the one that the fixture's steps supply.
    EXPECT_EQ(after.nas.docker.path(), "/usr/bin/docker");
    // The dial did receive the password and the fingerprint, as seen above, but the session's
    // stored input has both emptied. The host stays, because the installation record is filled
    // with it later.
    EXPECT_TRUE(after.input.Password.empty());
    EXPECT_TRUE(after.input.Fingerprint.empty());
    EXPECT_EQ(after.input.Host, "nas.local");
    EXPECT_EQ(after.report, qv::progress{});
    EXPECT_FALSE(after.busy());
    EXPECT_EQ(after.state, qv::sessionState::connected);
}

TEST(Connect, TrustErrorBecomes409AndOtherFailuresProblems) {
    // Each row is an error the dial returns, with the exact answer expected for it. Rows with
    // wrap() show that the cause is found beneath an outer sentence: the changed key is still
    // answered as a trust question although "x" was put around it.
    struct {
        const char* name;
        // The kind in the answer follows the cause and not the sentence. Two rows show the same
        // "NAS nicht erreichbar.", yet ECONNREFUSED gives "ssh-off" and EHOSTUNREACH gives
        // "failure".
        qv::Error error;
        // 409 is for the two host key rows, where the user can decide on the fingerprint; the
        // other failures answer 400.
        int status;
        // Template and values are sent only while the sentence shown is still the filled-in
        // template. "Port {port} belegt." with 80 reads "Port 80 belegt.", so wrapping it in that
        // same text keeps them, while "Anders gesagt." drops them. The "known" list likewise
        // appears only when there are keys on record to show.
        std::string body;
    } cases[] = {
        {"unknown key", qv::Error::hostKeyTrust("SHA256:abc", false), 409,
         std::string(R"({"fingerprint":"SHA256:abc","changed":false,"error":")") +
             qv::kHostKeyTrustMessage + R"(","kind":"trust"})"},
        {"changed key, wrapped, the keys on record beside it",
         qv::Error::hostKeyTrust("SHA256:def", true, {"SHA256:old1", "SHA256:old2"}).wrap("x"), 409,
         std::string(R"({"fingerprint":"SHA256:def","changed":true,"error":")") +
             qv::kHostKeyTrustMessage +
             R"(","kind":"trust","known":["SHA256:old1","SHA256:old2"]})"},
        {"sign-in", qv::Error("Anmeldung fehlgeschlagen."), 400,
         R"({"error":"Anmeldung fehlgeschlagen.","kind":"failure"})"},
        {"deadline", qv::Error::deadlineExpired(), 400,
         std::string(R"({"error":")") + qv::kTimeLimitMessage + R"(","kind":"time-limit"})"},
        {"SSH refused: the cause kept under the sentence",
         qv::Error::system(ECONNREFUSED, "connect: Connection refused")
             .wrap("NAS nicht erreichbar."),
         400, R"({"error":"NAS nicht erreichbar.","kind":"ssh-off"})"},
        {"unreachable for another reason",
         qv::Error::system(EHOSTUNREACH, "connect: No route to host").wrap("NAS nicht erreichbar."),
         400, R"({"error":"NAS nicht erreichbar.","kind":"failure"})"},
        {"connection lost", qv::Error::connectionLost("Verbindung weg."), 400,
         R"({"error":"Verbindung weg.","kind":"connection"})"},
        {"a sentence with values: its template and values beside it",
         qv::Error::templated(qv::sentence("Port {port} für „{name}“ belegt.",
                                           {{"port", std::int64_t{9487}}, {"name", "Quorvia"}}),
                              qv::ErrorKind::PortTaken),
         400,
         R"({"error":"Port 9487 für „Quorvia“ belegt.","kind":"port","template":"Port {port} für „{name}“ belegt.","values":{"port":9487,"name":"Quorvia"}})"},
        {"the same sentence told again with a kind keeps its values",
         qv::Error::templated(qv::sentence("Port {port} belegt.", {{"port", std::int64_t{80}}}))
             .wrap("Port 80 belegt.", qv::ErrorKind::Resumable),
         400,
         R"({"error":"Port 80 belegt.","kind":"failure","template":"Port {port} belegt.","values":{"port":80}})"},
        {"a sentence of its own over one with values has none",
         qv::Error::templated(qv::sentence("Port {port} belegt.", {{"port", std::int64_t{80}}}))
             .wrap("Anders gesagt."),
         400, R"({"error":"Anders gesagt.","kind":"failure"})"},
    };
    for (auto& c : cases) {
        auto a = makeSession();
        // A first, successful connect gives every row an earlier connection that the failing one
        // has to close.
        auto old = connect(*a);
        // Replaces the dial that the helper set, so only the second connect fails.
        a->steps.dial = [&](const qv::Context&, const qv::connectionInput&,
                            const std::string&) -> qv::Result<qv::RemotePtr> {
            return qv::fail(c.error);
        };
        auto w = call(*a, pageRequest(*a, "POST", "/api/connect", kConnectBody));
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(w.body, c.body + "\n") << c.name;
        EXPECT_EQ(old->closes, 1) << c.name;  // the previous connection is gone either way
        const qv::sessionView after = a->view();
        // The session does not fall back to the earlier connection: a failed connect leaves it
        // idle and without a link, ready for another attempt.
        EXPECT_EQ(after.nas.link, nullptr);
        EXPECT_FALSE(after.busy());
        EXPECT_EQ(after.state, qv::sessionState::idle);
    }
}

TEST(Connect, DiscoveryOrListingFailureClosesTheNewConnection) {
    // The dial succeeds in both rounds, so an open connection exists when a later step fails. One
    // step is replaced per round and the other keeps the fixture's fake, which pins the failure to
    // that step.
    for (bool discoveryFails : {true, false}) {
        auto a = makeSession();
        auto remote = quietRemote();
        a->steps.dial = [&](const qv::Context&, const qv::connectionInput&,
                            const std::string&) -> qv::Result<qv::RemotePtr> { return remote; };
        if (discoveryFails) {
            a->steps.discover = [](const qv::Context&, qv::remote&) -> qv::Result<std::string> {
                return qv::fail("Docker wurde auf dem NAS nicht gefunden.");
            };
        } else {
            a->steps.listFolders = [](const qv::Context&, qv::remote&, qv::nasPlatform,
                                      std::string_view) -> qv::Result<std::vector<qv::folder>> {
                return qv::fail("Freigaben konnten nicht gelesen werden.");
            };
        }
        auto w = call(*a, pageRequest(*a, "POST", "/api/connect", kConnectBody));
        EXPECT_EQ(w.status, 400);
        // Exactly one close: zero would leave the connection open on the NAS, two would mean that
        // two places believe they own it.
        EXPECT_EQ(remote->closes, 1);
        const qv::sessionView after = a->view();
        EXPECT_EQ(after.nas.link, nullptr);
        EXPECT_FALSE(after.busy());
        EXPECT_EQ(after.state, qv::sessionState::idle);
    }
}

TEST(Connect, AMissingContainerAppNamesOnlyTheChosenMakesApp) {
    struct Case {
        const char* platform;
        const char* app;
    };
    const Case cases[] = {
        {"ugreen", "Docker"},
        {"synology", "Container Manager"},
        {"qnap", "Container Station"},
    };
    // The comma is part of the search text, so for synology and qnap the word Docker elsewhere in
    // the message does not count as naming the app "Docker".
    const char* others[] = {"Docker,", "Container Manager", "Container Station"};
    for (const auto& c : cases) {
        auto a = makeSession();
        a->steps.dial = [](const qv::Context&, const qv::connectionInput&,
                           const std::string&) -> qv::Result<qv::RemotePtr> {
            return quietRemote();
        };
        // The step's sentence differs from the expected one on purpose. The route replaces it
        // because of the kind NoContainerApp, using the platform from the request, which the step
        // itself is not given.
        a->steps.discover = [](const qv::Context&, qv::remote&) -> qv::Result<std::string> {
            return qv::fail(qv::Error("Die Container-App fehlt oder ist nicht verfügbar.",
                                      qv::ErrorKind::NoContainerApp));
        };
        const std::string body = std::string(R"({"platform":")") + c.platform +
                                 R"(","host":"nas.local","port":0,"user":"admin","password":"pw"})";
        auto w = call(*a, pageRequest(*a, "POST", "/api/connect", body));
        EXPECT_EQ(w.status, 400) << c.platform;
        const std::string error = bodyJson(w)["error"];
        // The dereference relies on parsePlatform knowing all three names in the table; a new row
        // needs a name it accepts.
        EXPECT_EQ(error, qv::noContainerAppMessage(*qv::parsePlatform(c.platform))) << c.platform;
        EXPECT_NE(error.find(std::string("Bitte ") + c.app + " im NAS installieren"),
                  std::string::npos)
            << error;
        for (const char* other : others) {
            // Leaves out the chosen make's own entry. For ugreen, "Docker," starts with "Docker"
            // and is skipped, so only the other two names are looked for.
            if (std::string_view(other).starts_with(c.app))
                continue;
            EXPECT_EQ(error.find(other), std::string::npos) << c.platform << ": " << error;
        }
    }
    // Any other discovery failure keeps its own sentence.
    auto a = makeSession();
    a->steps.dial = [](const qv::Context&, const qv::connectionInput&,
                       const std::string&) -> qv::Result<qv::RemotePtr> { return quietRemote(); };
    // This error is made from text alone, without the kind NoContainerApp, so the answer shows it
    // unchanged.
    a->steps.discover = [](const qv::Context&, qv::remote&) -> qv::Result<std::string> {
        return qv::fail("Docker-Pfad konnte nicht sicher erkannt werden.");
    };
    auto w = call(*a, pageRequest(*a, "POST", "/api/connect", kConnectBody));
    EXPECT_EQ(bodyJson(w)["error"], "Docker-Pfad konnte nicht sicher erkannt werden.");
}

TEST(Connect, RefusedWhenImagesFailedToLoadOrBusy) {
    auto a = makeSession();
    // The stored error's text is handed on word for word as the answer to a connect.
    a->imageError = qv::Error("Die Helper-Images fehlen.");
    auto w = call(*a, pageRequest(*a, "GET", "/api/connect"));  // before the body is looked at
    EXPECT_EQ(bodyJson(w)["error"], "Die Helper-Images fehlen.");

    auto b = makeSession();
    // Claims the session as the route does at the start of a connect, and nothing in this test
    // ends it, which stands for an attempt still under way without needing a second thread.
    ASSERT_TRUE(b->beginConnect());  // a connect that is still running
    auto w2 = call(*b, pageRequest(*b, "POST", "/api/connect", kConnectBody));
    EXPECT_EQ(bodyJson(w2)["error"], "Ein Vorgang läuft bereits.");
    const qv::sessionView after = b->view();
    EXPECT_TRUE(after.busy());  // the running operation keeps its flag
    // The refused request must not touch the state either, or a later request would be let in
    // beside the running connect.
    EXPECT_EQ(after.state, qv::sessionState::connecting);
}

TEST(Folders, SortedCaseInsensitivelyAndRefusedWithoutConnection) {
    auto a = makeSession();
    // A fresh session has no link, so the same refusal is given here as during a running
    // installation: both cases share one sentence.
    auto w = call(*a, pageRequest(*a, "POST", "/api/folders", R"({"path":"/volume1"})"));
    EXPECT_EQ(bodyJson(w)["error"], "Bitte zuerst verbinden und den laufenden Vorgang abwarten.");

    connect(*a);
    // A string, not a view: the path handed to the step need not outlive the call, so the
    // assignment in the lambda copies it.
    std::string askedPath;
    a->steps.listFolders = [&](const qv::Context&, qv::remote&, qv::nasPlatform,
                               std::string_view path) -> qv::Result<std::vector<qv::folder>> {
        askedPath = path;
        return std::vector<qv::folder>{{"/v/beta", "beta"},
                                       {"/v/Alpha", "Alpha"},
                                       {"/v/gamma", "gamma"},
                                       {"/v/Ärger", "Ärger"},
                                       {"/v/äa", "äa"}};
    };
    w = call(*a, pageRequest(*a, "POST", "/api/folders", R"({"path":"/volume1"})"));
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(askedPath, "/volume1");
    std::vector<std::string> names;
    auto listed = bodyJson(w);
    for (auto& f : listed["folders"]) {
        names.push_back(f["name"]);
    }
    // The keys are compared in lower case, letters beyond ASCII included. "äa" stands before
    // "Ärger" because a sorts before r once Ä has become ä; with ASCII lowering alone, Ä (U+00C4)
    // would come before ä (U+00E4) and turn the two around. Both follow "gamma", since their first
    // letter lies beyond the ASCII range.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma", "äa", "Ärger"}));

    a->steps.listFolders = [](const qv::Context&, qv::remote&, qv::nasPlatform,
                              std::string_view) -> qv::Result<std::vector<qv::folder>> {
        return std::vector<qv::folder>{};
    };
    // An empty listing must be an empty array, not null, so that the page can loop over it. The
    // request also shows that a body without a path is accepted.
    EXPECT_EQ(call(*a, pageRequest(*a, "POST", "/api/folders", "{}")).body, "{\"folders\":[]}\n");
}

TEST(Install, AcceptedStartsTheTaskWithTheRecord) {
    auto a = makeSession();
    auto remote = connect(*a);
    // Holds the fake installation in the middle of its run. Without it, the step could end before
    // the requests below ask for the running state.
    gate release;
    // The task writes this record and the plan below it; the test reads them only after
    // tasks.wait() has returned, so the two sides never touch them at the same time.
    qv::pairing seenRecord;
    std::optional<qv::installPlan> seenPlan;
    a->steps.install = [&](const qv::Context& ctx, const qv::connectedNas& nas,
                           const qv::installPlan& plan, std::string_view,
                           const qv::ProgressFn& update) -> qv::Status {
        // Compares addresses: the step has to work on the very connection that the connect stored,
        // not on another one.
        EXPECT_EQ(&nas.shell(), remote.get());
        EXPECT_EQ(nas.docker.path(), "/usr/bin/docker");
        EXPECT_EQ(plan.images(), a->images);
        EXPECT_TRUE(ctx.deadline().has_value());
        const qv::pairing& rec = plan.record();
        seenRecord = rec;
        seenPlan = plan;
        release.wait();
        qv::progress done = qv::stepReport(qv::step::ready, "");
        done.Ready = true;
        // The finished step puts the record into its last report; this is how the pairing data
        // gets into the status.
        done.Connection = rec;
        update(done);
        return {};
    };
    auto w = call(*a, pageRequest(*a, "POST", "/api/install",
                                  R"({"movies":"/volume1/Filme","port":9487,"automatic":true})"));
    // 202, not 200: the request only starts the installation, whose outcome is later read from the
    // status.
    ASSERT_EQ(w.status, 202);
    EXPECT_EQ(w.body, "{\"started\":true}\n");
    // The fake step sends no report before the gate opens, so these texts come from the session
    // itself. The page has something to show from the first moment.
    auto s = bodyJson(call(*a, pageRequest(*a, "GET", "/api/status")));
    EXPECT_EQ(s["phase"], "Prüfen");
    EXPECT_EQ(s["detail"], "Die Installation beginnt.");
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["failed"], false);
    // The record, with its token, stays out of the status until the step reports it.
    EXPECT_FALSE(s.contains("connection"));
    EXPECT_EQ(a->view().state, qv::sessionState::installing);

    // While it runs: folders, quit, connect and a second install are refused.
    EXPECT_EQ(bodyJson(call(*a, pageRequest(*a, "POST", "/api/folders", "{}")))["error"],
              "Bitte zuerst verbinden und den laufenden Vorgang abwarten.");
    EXPECT_EQ(bodyJson(call(*a, pageRequest(*a, "POST", "/api/quit", "{}")))["error"],
              "Die Installation läuft. Bitte den Assistenten geöffnet lassen.");
    // The running operation is the reason given, even though this body asks for a different folder
    // than the first request.
    EXPECT_EQ(
        bodyJson(call(*a, pageRequest(*a, "POST", "/api/install", R"({"movies":"/x"})")))["error"],
        "Bitte zuerst verbinden. Ein laufender Vorgang muss beendet sein.");

    // The gate must open before the wait: the step is blocked on it, so the other order would
    // never end.
    release.open();
    a->tasks.wait();
    EXPECT_EQ(seenRecord.Schema, 1);
    EXPECT_EQ(seenRecord.Host, "nas.local");
    EXPECT_EQ(seenRecord.Platform, "ugreen");
    EXPECT_EQ(seenRecord.Port, 9487);
    // The request carries no token, so this one is made on the program's side for the
    // installation, 64 characters long.
    EXPECT_EQ(seenRecord.Token.size(), 64u);
    // The single "movies" value of the request fills both the single field and the list of
    // folders, so readers of either form find it.
    EXPECT_EQ(seenRecord.Movies, "/volume1/Filme");
    EXPECT_EQ(seenRecord.MovieFolders, (std::vector<std::string>{"/volume1/Filme"}));
    EXPECT_EQ(seenRecord.Project, "/volume1/docker/quorvia-helper");  // the default root
    ASSERT_TRUE(seenPlan.has_value());
    EXPECT_EQ(seenPlan->chosen().movieFolders(), (std::vector<std::string>{"/volume1/Filme"}));
    EXPECT_TRUE(seenPlan->chosen().automatic());

    auto done = status(*a);
    EXPECT_TRUE(done.Ready);
    EXPECT_EQ(done.Phase, "Bereit");
    // A finished installation closes the connection and clears the link, so another one needs a
    // new connect.
    EXPECT_EQ(remote->closes, 1);
    const qv::sessionView after = a->view();
    EXPECT_FALSE(after.busy());
    EXPECT_EQ(after.state, qv::sessionState::idle);
    EXPECT_EQ(after.nas.link, nullptr);
}

TEST(Install, EachInstallationGetsItsOwnKey) {
    auto a = makeSession();
    std::vector<std::string> keys;
    a->steps.install = [&](const qv::Context&, const qv::connectedNas&, const qv::installPlan& plan,
                           std::string_view, const qv::ProgressFn&) -> qv::Status {
        keys.push_back(plan.record().Token);
        return {};
    };
    for (int i = 0; i < 2; ++i) {
        // Needed in each round, because the end of an installation drops the connection; without
        // it, the second request would be refused.
        connect(*a);
        ASSERT_EQ(call(*a, pageRequest(*a, "POST", "/api/install",
                                       R"({"movieFolders":["/volume1/m"],"port":9487})"))
                      .status,
                  202);
        // Waits for the round's task, so that the next connect does not find the session busy and
        // the list of keys is not read while the task adds to it.
        a->tasks.wait();
    }
    // Fatal, because the next line indexes both entries.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);
}

// The route checks the selection before anything starts: the refusal is the check's text, no
// installation runs, and the connection stays for a corrected request.
TEST(Install, InvalidSelectionEndsBeforeAnyCheck) {
    auto a = makeSession();
    auto remote = connect(*a);
    // A plain counter is enough: it is read only after tasks.wait(), which also gives a wrongly
    // started task the time to be counted.
    int installs = 0;
    a->steps.install = [&](const qv::Context&, const qv::connectedNas&, const qv::installPlan&,
                           std::string_view, const qv::ProgressFn&) -> qv::Status {
        ++installs;
        return {};
    };
    // The refused choices are the reserved port 9488, a request without a media folder, and a
    // series folder inside the movie folder. In the last one the paths differ, but
    // "/volume1/Filme/Kinder" lies below "/volume1/Filme", so its files would belong to both.
    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {R"({"movies":"/volume1/Filme","seriesFolders":["/volume1/Serien"],"port":9488})",
         "Bitte einen freien Port von 1024 bis 65535 wählen; 9488 ist reserviert."},
        {R"({"port":9487})", "Bitte mindestens einen Medienordner auswählen."},
        {R"({"movieFolders":["/volume1/Filme"],"seriesFolders":["/volume1/Filme/Kinder"],)"
         R"("port":9487})",
         "Bitte getrennte Film- und Serienordner wählen."},
    };
    // All rows use one session, so each one also checks that the refusal before it left the
    // connection in place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto w = call(*a, pageRequest(*a, "POST", "/api/install", c.body));
        EXPECT_EQ(w.status, 400);
        EXPECT_EQ(bodyJson(w)["error"], c.message);
    }
    a->tasks.wait();
    EXPECT_EQ(installs, 0);
    // A refused selection leaves no trace in the report: the phase is still empty, as after a
    // connect.
    EXPECT_EQ(status(*a).Phase, "");
    const qv::sessionView after = a->view();
    EXPECT_FALSE(after.busy());
    EXPECT_EQ(after.state, qv::sessionState::connected);
    EXPECT_EQ(after.nas.link, remote);
    EXPECT_EQ(after.nas.platform, qv::nasPlatform::ugreen);
    EXPECT_EQ(after.nas.docker.path(), "/usr/bin/docker");
}

TEST(Install, RefusedWithoutConnection) {
    auto a = makeSession();
    auto w = call(*a, pageRequest(*a, "POST", "/api/install", R"({"movies":"/volume1/m"})"));
    EXPECT_EQ(bodyJson(w)["error"],
              "Bitte zuerst verbinden. Ein laufender Vorgang muss beendet sein.");
}

TEST(InstallTask, FailureBecomesTheFailedStateThroughCleanFailure) {
    struct {
        // The first row's text is shown as it is. The second is an expired deadline wrapped in
        // "Schritt", and the time limit message is shown instead of that wrapper.
        const char* name;
        qv::Error error;
        std::string detail;
    } cases[] = {
        {"own text", qv::Error("Ungültiger Medienordner."), "Ungültiger Medienordner."},
        {"deadline", qv::Error::deadlineExpired().wrap("Schritt"), qv::kTimeLimitMessage},
    };
    for (auto& c : cases) {
        auto a = makeSession();
        auto remote = connect(*a);
        a->steps.install = [&](const qv::Context&, const qv::connectedNas&, const qv::installPlan&,
                               std::string_view, const qv::ProgressFn& update) -> qv::Status {
            // Reports a running step before failing, so the final state has to replace an
            // unfinished report and not just an empty one.
            update(qv::runningState(qv::step::transfer, "…"));
            return qv::fail(c.error);
        };
        // Takes the job without the route, so runInstallation below runs on the test's own thread
        // and its result can be read without waiting for a task.
        auto job = a->beginInstall(movies());
        ASSERT_TRUE(job);
        ASSERT_EQ(a->view().state, qv::sessionState::installing);
        // Puts the last use two hours back, as after a long run. The check at the end, which wants
        // it within the last minute, could not tell anything without this, since the connect has
        // only just happened.
        a->touch(qv::Clock::now() - std::chrono::hours(2));
        a->runInstallation(std::move(*job));
        auto s = status(*a);
        EXPECT_EQ(s.Phase, "Einrichtung angehalten") << c.name;
        EXPECT_EQ(s.Detail, c.detail) << c.name;
        EXPECT_TRUE(s.Failed);
        EXPECT_FALSE(s.Running);
        // A failed run must not hand out pairing data.
        EXPECT_FALSE(s.Connection.has_value());
        EXPECT_EQ(remote->closes, 1);
        const qv::sessionView after = a->view();
        EXPECT_FALSE(after.busy());
        EXPECT_EQ(after.state, qv::sessionState::idle);
        EXPECT_EQ(after.nas.link, nullptr);
        // The end of the run counts as a use, so a long installation does not leave the session
        // looking idle for hours just as its result is there to be read.
        EXPECT_GT(after.lastUse, qv::Clock::now() - std::chrono::minutes(1));
    }
}

// The way forward a failed run leaves: a refused port or folder keeps the sign-in for the folder
// step; a lost link is told as the network; every failure carries its kind for the page.
TEST(InstallTask, FailureKindDecidesWhetherTheSignInStays) {
    struct {
        const char* name;
        qv::Error error;
        // The name the page gets. A lost link wins over an outer kind: connectionLost wrapped as
        // Resumable still gives "connection".
        std::string kind;
        bool signedIn;  // the connection stays for a changed choice
        // In general the outermost sentence is shown, so "Ordner." wrapped in "Ordner!" reads
        // "Ordner!". A lost link is the exception: whatever is wrapped around it, kLinkLostText
        // takes its place.
        std::string detail;
    } cases[] = {
        {"port taken", qv::Error("Port belegt.", qv::ErrorKind::PortTaken), "port", true,
         "Port belegt."},
        {"folder refused, wrapped",
         qv::Error("Ordner.", qv::ErrorKind::FolderRefused).wrap("Ordner!"), "folder", true,
         "Ordner!"},
        {"link lost under the transfer message",
         qv::Error::connectionLost("weg").wrap(
             "Das Helper-Image konnte nicht vollständig übertragen werden."),
         "connection", false, qv::kLinkLostText},
        {"resumable and lost", qv::Error::connectionLost("weg").wrap("x", qv::ErrorKind::Resumable),
         "connection", false, qv::kLinkLostText},
        {"other", qv::Error("Anders."), "failure", false, "Anders."},
    };
    for (auto& c : cases) {
        auto a = makeSession();
        auto remote = connect(*a);
        a->steps.install = [&](const qv::Context&, const qv::connectedNas&, const qv::installPlan&,
                               std::string_view,
                               const qv::ProgressFn&) -> qv::Status { return qv::fail(c.error); };
        auto job = a->beginInstall(movies());
        ASSERT_TRUE(job);
        a->runInstallation(std::move(*job));
        const qv::progress s = status(*a);
        EXPECT_TRUE(s.Failed) << c.name;
        EXPECT_EQ(s.Kind, c.kind) << c.name;
        EXPECT_EQ(s.Detail, c.detail) << c.name;
        // The JSON that the page reads has to carry the same kind as the report in the session.
        EXPECT_EQ(qv::toJson(s)["kind"], c.kind) << c.name;
        const qv::sessionView after = a->view();
        EXPECT_FALSE(after.busy()) << c.name;
        // A kept sign-in means that the connection has not been closed at all; otherwise it is
        // closed exactly once.
        EXPECT_EQ(remote->closes, c.signedIn ? 0 : 1) << c.name;
        EXPECT_EQ(after.state, c.signedIn ? qv::sessionState::connected : qv::sessionState::idle)
            << c.name;
        EXPECT_EQ(after.nas.link != nullptr, c.signedIn) << c.name;
        // Signed in as before, a changed choice is accepted at once.
        if (c.signedIn) {
            // A job is handed out only if the session is connected and no longer busy, so getting
            // one proves both. It is never run here.
            auto again = a->beginInstall(movies());
            EXPECT_TRUE(again) << c.name;
        }
    }
}

TEST(ForgetHost, RefusesBadAddressesAndWhileBusy) {
    auto a = makeSession();
    // An empty host, a port above 65535, and two characters with a meaning in known_hosts: a comma
    // separates names and * is a wildcard, so either could reach lines of other hosts.
    for (const char* body : {R"({"host":"","port":22})", R"({"host":"nas,other","port":22})",
                             R"({"host":"nas","port":70000})", R"({"host":"*","port":22})"}) {
        auto w = call(*a, pageRequest(*a, "POST", "/api/forget-host", body));
        EXPECT_EQ(w.status, 400) << body;
        EXPECT_EQ(bodyJson(w)["error"], "Bitte NAS-Adresse, Benutzer und Passwort prüfen.") << body;
    }
    ASSERT_TRUE(a->beginConnect());
    // The address is valid this time, so the refusal can only come from the connect that is still
    // open.
    auto w = call(*a, pageRequest(*a, "POST", "/api/forget-host", R"({"host":"nas","port":22})"));
    EXPECT_EQ(bodyJson(w)["error"], "Ein Vorgang läuft bereits.");
}

TEST(ForgetHost, TakesOnlyThatHostsLinesOut) {
    // The process id in the name keeps test processes running at the same time apart.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qv-forget-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "known_hosts").string();
    const std::string other =
        "other.local ssh-ed25519 "
        "AAAAC3NzaC1lZDI1NTE5AAAAIKlXjhlIq52fofEN048FJacgZtfDqDnOzz4L64j87l0z\n";
    {
        // The block around the stream closes it, and so writes the text out, before the session
        // reads the file.
        std::ofstream out(file);
        // known_hosts writes a host on a port other than 22 as [host]:port, so the entry is found
        // only if the request's host and port are joined in that form.
        out << "[nas.local]:2222 ssh-ed25519 "
               "AAAAC3NzaC1lZDI1NTE5AAAAIBSQ4wuR7RGySGsgTVxy/XAiEldNLMa/iCfJ0HVhUBL8\n"
            << other;
    }
    // Built by hand instead of through makeSession, because the test has to choose the known-hosts
    // file.
    qv::session a(qv::randomSecret(), kHost, file, std::make_shared<fakeNasWork>());
    // The spaces around the host are trimmed here as in the connect route; otherwise no line would
    // match and the count would be 0.
    auto w = call(
        a, pageRequest(a, "POST", "/api/forget-host", R"({"host":" nas.local ","port":2222})"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"forgotten\":1}\n");
    std::ifstream in(file);
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The other host's line must survive byte for byte, with its newline.
    EXPECT_EQ(rest, other);
    // After the rewrite only the owner may read and write the file (0600), whatever rights it was
    // created with above.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove_all(dir);
}

TEST(InstallTask, RunsOutOfTimeAtItsOwnDeadline) {
    auto a = makeSession();
    // Short enough for the test to end quickly. The job below is built by hand, so the limit has
    // to be applied by runInstallation itself.
    a->limits.installation = std::chrono::milliseconds(30);
    a->steps.install = [](const qv::Context& ctx, const qv::connectedNas&, const qv::installPlan&,
                          std::string_view, const qv::ProgressFn&) -> qv::Status {
        ctx.wait();  // a readiness pause that the deadline ends
        // wait() returns once the deadline has passed, and from then on err() holds the reason, so
        // it can be dereferenced.
        return qv::fail(*ctx.err());
    };
    auto remote = quietRemote();
    // No connect comes before this: the job brings its own link, platform and Docker path, which
    // is all the run takes from a sign-in.
    a->runInstallation(qv::installJob{
        {remote, qv::nasPlatform::ugreen, qv::dockerCli("/usr/bin/docker")}, anyPlan()});
    EXPECT_EQ(status(*a).Detail, qv::kTimeLimitMessage);
}

TEST(Quit, AnswersClosedClosesTheConnectionAndShutsDownAfterTheAnswer) {
    auto a = makeSession();
    // Atomic, because the shutdown hook may run on a task's thread while the test reads the count.
    std::atomic<int> shutdowns{0};
    a->shutdown = [&] { ++shutdowns; };
    auto remote = connect(*a);
    auto w = call(*a, pageRequest(*a, "POST", "/api/quit", "{}"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"closed\":true}\n");
    EXPECT_EQ(remote->closes, 1);
    EXPECT_EQ(shutdowns, 0);  // not before the answer is on its way
    // Fatal, because the hook is called on the next line and has to be set.
    ASSERT_TRUE(w.afterWrite);
    // The test takes the part of the server here, which calls this once the answer is written.
    // Shutting down any earlier could cut the page off from its answer.
    w.afterWrite();
    // The shutdown is handed to a task, so it has to be waited for before the count is read.
    a->tasks.wait();
    EXPECT_EQ(shutdowns, 1);
}

TEST(SortKey, LowerCasesLettersBeyondAscii) {
    // Ÿ (U+0178) becomes ÿ (U+00FF), which no fixed distance between capital and small letters
    // would give; the Greek and Cyrillic letters show that the mapping goes beyond Latin.
    EXPECT_EQ(qv::lowerUnicode("ÄÖÜ ABC Ÿ Ω Ж"), "äöü abc ÿ ω ж");
    // The byte 0xff cannot occur in UTF-8. It stays as it is instead of being dropped, so a folder
    // name in another encoding still gets a sort key.
    EXPECT_EQ(qv::lowerUnicode("a\xff"), "a\xff");
}

}  // namespace
