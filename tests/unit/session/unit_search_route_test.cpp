// The route of the network search with a fake search: the answer's form, one search shared by
// requests that come while it runs, and failures.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.hpp"

using namespace qvtest;

namespace {

qv::nasUnit unit(std::string name, std::string platform, std::string model,
                 std::vector<const char*> addresses, std::optional<bool> ssh) {
    qv::nasUnit u;
    u.name = std::move(name);
    u.platform = qv::parsePlatform(platform);
    u.model = std::move(model);
    // The host follows from the name, so the expected answers below can count on "<name>.local".
    u.host = u.name + ".local";
    // The dereference needs an address that parses, so tests may pass only valid literals.
    for (const char* a : addresses)
        u.addresses.push_back(*qv::parseAddress(a));
    // Three states: open, closed and not known. An empty value becomes null in the answer, not
    // false.
    u.ssh = ssh;
    return u;
}

// Only the program's start-up hands a session the real search: a session built anywhere else (the
// fixtures, the fuzz targets) searches nothing, even when the page asks.
TEST(UnitSearchRoute, SessionsBuiltOutsideStartUpNeverReachTheRealSearch) {
    using findFn = qv::Result<std::vector<qv::nasUnit>> (*)(const qv::Context&);
    // Built without any steps or search, so the session keeps its defaults. The known-hosts path
    // does not exist, and the route has to answer 200 all the same.
    qv::session plain(qv::randomSecret(), kHost, "/nonexistent/known_hosts");
    auto fixture = makeSession();
    for (qv::session* s : {&plain, static_cast<qv::session*>(fixture.get())}) {
        // target() gives a pointer only if the std::function holds exactly this plain function
        // pointer type; a lambda would give null. That makes it possible to compare the search by
        // address without running it.
        const findFn* search = s->findUnits.target<findFn>();
        ASSERT_NE(search, nullptr) << "a search of its own, not the real one";
        EXPECT_EQ(*search, &qv::findNoUnits);
        auto w = call(*s, pageRequest(*s, "GET", "/api/discover"));
        EXPECT_EQ(w.status, 200);
        // Nothing found is an empty array, not null and not an error.
        EXPECT_EQ(bodyJson(w)["units"], nlohmann::json::array());
    }
}

TEST(UnitSearchRoute, AnswersTheUnitsWithMakeModelAddressesAndSsh) {
    auto a = makeSession();
    a->findUnits = [](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        return std::vector<qv::nasUnit>{
            unit("Buero-NAS", "qnap", "TS-464C", {"10.0.0.12"}, false),
            unit("DiskStation", "synology", "DS920+", {"192.168.1.11", "fe80::11:32ff:fe00:1"},
                 true),
            unit("Wohnzimmer", "ugreen", "", {"fd00::13"}, std::nullopt),
        };
    };
    auto w = call(*a, pageRequest(*a, "GET", "/api/discover"));
    ASSERT_EQ(w.status, 200) << w.body;
    // Compared as parsed JSON, so the order of keys is free but the order of units is not. The
    // expected object has no "found", which means that the count is left out when the whole list
    // fits.
    EXPECT_EQ(bodyJson(w), nlohmann::json::parse(R"({"units":[
        {"name":"Buero-NAS","platform":"qnap","model":"TS-464C","addresses":["10.0.0.12"],
         "host":"Buero-NAS.local","ssh":false,"known":false},
        {"name":"DiskStation","platform":"synology","model":"DS920+",
         "addresses":["192.168.1.11","fe80::11:32ff:fe00:1"],"host":"DiskStation.local","ssh":true,
         "known":false},
        {"name":"Wohnzimmer","platform":"ugreen","model":"","addresses":["fd00::13"],
         "host":"Wohnzimmer.local","ssh":null,"known":false}]})"));
}

// The mark tells a NAS signed in to before from a newcomer: only a plain key on record for the
// address the sign-in would dial, on the SSH port the search probes.
TEST(UnitSearchRoute, MarksUnitsWhoseDialAddressHasAHostKeyOnRecord) {
    const std::string key =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKlXjhlIq52fofEN048FJacgZtfDqDnOzz4L64j87l0z\n";
    // A writable array, because mkdtemp replaces the X characters in place with the name it has
    // made.
    char dir[] = "/tmp/qv-known-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/known_hosts";
    {
        std::ofstream out(file);
        // Every line but the first has a reason not to count, so a loosened rule shows up as an
        // extra name in the result.
        out << "192.168.1.11 " << key               // on record
            << "@revoked 10.0.0.12 " << key         // revoked
            << "@cert-authority 10.0.0.16 " << key  // no host key
            << "[10.0.0.14]:2222 " << key           // another port
            << "named.local " << key                // the name, not the address
            << "fd00::13 " << key                   // no address to dial
            << "10.0.0.17 ssh-ed25519 AAAA!!\n";    // unreadable
    }
    qv::session a(qv::randomSecret(), kHost, file);
    a.findUnits = [](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        std::vector<qv::nasUnit> units{
            unit("DiskStation", "synology", "", {"192.168.1.11", "fe80::1"}, true),
            unit("Revoked", "qnap", "", {"10.0.0.12"}, true),
            unit("Authority", "qnap", "", {"10.0.0.16"}, true),
            unit("OtherPort", "qnap", "", {"10.0.0.14"}, true),
            unit("named", "qnap", "", {"10.0.0.15"}, true),
            unit("Sechs", "ugreen", "", {"fd00::13"}, true),
            unit("Kaputt", "ugreen", "", {"10.0.0.17"}, true),
        };
        return units;
    };
    auto w = call(a, pageRequest(a, "GET", "/api/discover"));
    ASSERT_EQ(w.status, 200) << w.body;
    const auto body = bodyJson(w);
    std::vector<std::string> known;
    // Collects the names of the marked units, so a failure tells which unit was marked wrongly and
    // not just how many.
    for (const auto& u : body["units"]) {
        ASSERT_TRUE(u["known"].is_boolean()) << u;
        if (u["known"] == true)
            known.push_back(u["name"]);
    }
    EXPECT_EQ(known, std::vector<std::string>{"DiskStation"});
    std::filesystem::remove_all(dir);
}

// A file beyond the known-hosts cap is not read in part: it marks no unit, also one whose key
// stands at its start.
TEST(UnitSearchRoute, AKnownHostsFileBeyondTheCapMarksNone) {
    char dir[] = "/tmp/qv-known-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/known_hosts";
    {
        std::ofstream out(file);
        // A good entry for the unit comes first: a reader that stopped at the cap would still find
        // it and mark the unit.
        out << "192.168.1.11 ssh-ed25519 "
               "AAAAC3NzaC1lZDI1NTE5AAAAIKlXjhlIq52fofEN048FJacgZtfDqDnOzz4L64j87l0z\n";
        // This comment line alone is as long as the cap, so together with the entry above the file
        // is beyond it.
        out << std::string(qv::kKnownHostsCap, '#') << "\n";
    }
    qv::session a(qv::randomSecret(), kHost, file);
    a.findUnits = [](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        return std::vector<qv::nasUnit>{
            unit("DiskStation", "synology", "", {"192.168.1.11"}, true)};
    };
    auto w = call(a, pageRequest(a, "GET", "/api/discover"));
    ASSERT_EQ(w.status, 200) << w.body;
    const auto body = bodyJson(w);
    // Fatal, because the next line indexes the first unit.
    ASSERT_EQ(body["units"].size(), 1u) << body;
    EXPECT_EQ(body["units"][0]["known"], false);
    std::filesystem::remove_all(dir);
}

// More units than the list holds: the mark is set before the cut, so a NAS signed in to before
// stays listed among units that would otherwise rank before it, and the answer tells how many
// were found.
TEST(UnitSearchRoute, AKnownNasOutlastsTheCutAndTheAnswerSaysHowManyWereFound) {
    char dir[] = "/tmp/qv-known-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/known_hosts";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the session is built.
    std::ofstream(file) << "192.168.1.11 ssh-ed25519 "
                           "AAAAC3NzaC1lZDI1NTE5AAAAIKlXjhlIq52fofEN048FJacgZtfDqDnOzz4L64j87l0z\n";
    qv::session a(qv::randomSecret(), kHost, file);
    a.findUnits = [](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        std::vector<qv::nasUnit> units;
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(10 + i);
            units.push_back(unit("Ablage-" + n, "synology", "", {("10.0.0." + n).c_str()}, true));
            // The helper leaves the sender unset; here each unit counts as having answered from
            // its own first address.
            units.back().sender = units.back().addresses.front();
        }
        // Added last, with SSH closed and a name that sorts after the others, so only the mark can
        // keep it on the list.
        units.push_back(unit("DiskStation", "synology", "DS920+", {"192.168.1.11"}, false));
        units.back().sender = units.back().addresses.front();
        return units;
    };
    auto w = call(a, pageRequest(a, "GET", "/api/discover"));
    ASSERT_EQ(w.status, 200) << w.body;
    const auto body = bodyJson(w);
    ASSERT_EQ(body["units"].size(), qv::kMaxUnits);
    // Counted before the cut: the 40 units from the loop and the known one, while the list holds
    // only kMaxUnits.
    EXPECT_EQ(body["found"], 41);
    const auto nas = std::find_if(body["units"].begin(), body["units"].end(),
                                  [](const auto& u) { return u["name"] == "DiskStation"; });
    ASSERT_NE(nas, body["units"].end()) << "the known NAS was cut";
    EXPECT_EQ((*nas)["known"], true);
    std::filesystem::remove_all(dir);
}

TEST(UnitSearchRoute, GuardedAndGetOnly) {
    auto a = makeSession();
    auto r = pageRequest(*a, "GET", "/api/discover");
    // Relies on pageRequest adding the token as its last header; a header put after it would make
    // this line remove the wrong one.
    r.headers.pop_back();  // no token
    EXPECT_EQ(call(*a, r).status, 401);
    // This request has its token, so 405 is about the method alone.
    EXPECT_EQ(call(*a, pageRequest(*a, "POST", "/api/discover", "{}")).status, 405);
}

TEST(UnitSearchRoute, FailedSearchIsAProblemInGerman) {
    auto a = makeSession();
    a->findUnits = [](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        // The search's own text must not reach the page: the route answers with a fixed sentence
        // in its place.
        return qv::fail("Socket kaputt");
    };
    auto w = call(*a, pageRequest(*a, "GET", "/api/discover"));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(bodyJson(w)["error"], "Die Suche im Netzwerk ist fehlgeschlagen.");
}

TEST(UnitSearchRoute, RequestsDuringASearchJoinItAndALaterOneSearchesAgain) {
    auto a = makeSession();
    gate g;
    // Atomic, because the search may run on another thread than the one that reads the count.
    std::atomic<int> calls{0};
    a->findUnits = [&](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        ++calls;
        // Reports that the search has begun and then blocks, so the test can put the second
        // request into the middle of it.
        g.arrive();
        g.wait();
        return std::vector<qv::nasUnit>{unit("Ablage", "", "", {"10.0.0.5"}, false)};
    };
    qv::httpResponse first, second;
    std::thread t1([&] { first = call(*a, pageRequest(*a, "GET", "/api/discover")); });
    // Makes sure that the first request's search is running before the second is sent; otherwise
    // either one could have started it.
    g.waitArrived();
    std::thread t2([&] { second = call(*a, pageRequest(*a, "GET", "/api/discover")); });
    // The second request is waiting on the running search before it is let go.
    while (a->search.joined() < 2)
        std::this_thread::yield();
    g.open();
    t1.join();
    t2.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(first.status, 200);
    // Both requests get the result of the one search, so their bodies are equal to the byte.
    EXPECT_EQ(first.body, second.body);
    EXPECT_EQ(bodyJson(first)["units"][0]["name"], "Ablage");
    // The gate stays open, so this search runs straight through. The result is shared only during
    // a search and not kept for later, which the count of 2 confirms.
    EXPECT_EQ(call(*a, pageRequest(*a, "GET", "/api/discover")).status, 200);
    EXPECT_EQ(calls.load(), 2);
}

TEST(UnitSearchRoute, AWaiterWhoseRequestEndsLeavesTheSearchRunningForOthers) {
    auto a = makeSession();
    gate g;
    a->findUnits = [&](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        g.arrive();
        g.wait();
        return std::vector<qv::nasUnit>{};
    };
    // Goes to the handler directly, so that the test can cancel this one request while the search
    // goes on.
    const qv::Context gone = qv::Context::withCancel(qv::Context::background());
    qv::httpResponse left;
    std::thread t([&] { left = qv::handler(*a, pageRequest(*a, "GET", "/api/discover"), gone); });
    g.waitArrived();
    gone.cancel();
    // Returns although the gate is still closed: the cancelled request leaves without waiting for
    // the search. If it did wait, the test would hang here.
    t.join();
    EXPECT_EQ(left.status, 400);
    qv::httpResponse later;
    std::thread t2([&] { later = call(*a, pageRequest(*a, "GET", "/api/discover")); });
    // The request that left is still counted, so 2 means that the later one has joined.
    while (a->search.joined() < 2)
        std::this_thread::yield();
    g.open();
    t2.join();
    EXPECT_EQ(later.status, 200);
    // One search in all: the cancelled request neither ended it nor forced the later request to
    // start another.
    EXPECT_EQ(a->search.started(), 1);
}

}  // namespace
