// The route of the network search with a fake search: the answer's form, one search shared by
// requests that come while it runs, and failures.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "fixture.hpp"

using namespace qvtest;

namespace {

// Sends GET /api/discover to a session whose findUnits is replaced, so the results are known and
// no network is searched. The first tests check the JSON form, the guard and the text for a failed
// search. The last two hold a search open at a gate while a second request arrives, and use the
// counters of the session's search to see that both requests belong to the same run.
qv::nasUnit unit(std::string name, std::string platform, std::string model,
                 std::vector<const char*> addresses, std::optional<bool> ssh) {
    qv::nasUnit u;
    u.name = std::move(name);
    u.platform = std::move(platform);
    u.model = std::move(model);
    u.host = u.name + ".local";
    for (const char* a : addresses)
        u.addresses.push_back(*qv::parseAddress(a));
    u.ssh = ssh;
    return u;
}

TEST(Discover, AnswersTheUnitsWithMakeModelAddressesAndSsh) {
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
    // Comparing parsed JSON ignores member order and spacing but not the order of units and
    // addresses. The three units cover ssh as false, true and null; an unset optional must appear
    // as null, not as false or a missing member.
    EXPECT_EQ(bodyJson(w), nlohmann::json::parse(R"({"units":[
        {"name":"Buero-NAS","platform":"qnap","model":"TS-464C","addresses":["10.0.0.12"],
         "host":"Buero-NAS.local","ssh":false},
        {"name":"DiskStation","platform":"synology","model":"DS920+",
         "addresses":["192.168.1.11","fe80::11:32ff:fe00:1"],"host":"DiskStation.local","ssh":true},
        {"name":"Wohnzimmer","platform":"ugreen","model":"","addresses":["fd00::13"],
         "host":"Wohnzimmer.local","ssh":null}]})"));
}

TEST(Discover, GuardedAndGetOnly) {
    auto a = makeSession();
    auto r = pageRequest(*a, "GET", "/api/discover");
    // For a GET, pageRequest adds Host and then Authorization, so the last header is the token.
    // With a POST this would remove Origin instead.
    r.headers.pop_back();  // no token
    EXPECT_EQ(call(*a, r).status, 401);
    // Token and origin are both present here, so the guard lets the request through and the 405 is
    // about the method alone.
    EXPECT_EQ(call(*a, pageRequest(*a, "POST", "/api/discover", "{}")).status, 405);
}

TEST(Discover, FailedSearchIsAProblemInGerman) {
    auto a = makeSession();
    a->findUnits = [](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        return qv::fail("Socket kaputt");
    };
    auto w = call(*a, pageRequest(*a, "GET", "/api/discover"));
    EXPECT_EQ(w.status, 400);
    // The error's own text, "Socket kaputt", must not reach the page; a fixed sentence stands in
    // for it.
    EXPECT_EQ(bodyJson(w)["error"], "Die Suche im Netzwerk ist fehlgeschlagen.");
}

TEST(Discover, RequestsDuringASearchJoinItAndALaterOneSearchesAgain) {
    auto a = makeSession();
    gate g;
    std::atomic<int> calls{0};
    a->findUnits = [&](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        // Counts real searches, not requests. It is atomic because the search runs outside the
        // test's own thread.
        ++calls;
        g.arrive();
        g.wait();
        return std::vector<qv::nasUnit>{unit("Ablage", "", "", {"10.0.0.5"}, false)};
    };
    qv::httpResponse first, second;
    std::thread t1([&] { first = call(*a, pageRequest(*a, "GET", "/api/discover")); });
    // Waits until the first search is inside findUnits, so the second request can only meet a
    // search that is already running.
    g.waitArrived();
    std::thread t2([&] { second = call(*a, pageRequest(*a, "GET", "/api/discover")); });
    // The second request is waiting on the running search before it is let go.
    while (a->search.joined() < 2)
        std::this_thread::yield();
    // Opening the gate earlier could let the first search end before the second request arrives;
    // that request would then start its own and the count would be 2.
    g.open();
    t1.join();
    t2.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, second.body);
    EXPECT_EQ(bodyJson(first)["units"][0]["name"], "Ablage");
    // The finished result is not kept: this request searches again, which raises the count to 2.
    // It passes through g.wait() as well, so the gate has to stay open.
    EXPECT_EQ(call(*a, pageRequest(*a, "GET", "/api/discover")).status, 200);
    EXPECT_EQ(calls.load(), 2);
}

TEST(Discover, AWaiterWhoseRequestEndsLeavesTheSearchRunningForOthers) {
    auto a = makeSession();
    gate g;
    a->findUnits = [&](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        g.arrive();
        g.wait();
        return std::vector<qv::nasUnit>{};
    };
    const qv::Context gone = qv::Context::withCancel(qv::Context::background());
    qv::httpResponse left;
    // Calls the handler directly because call() passes the background context, which this test
    // could not cancel.
    std::thread t([&] { left = qv::handler(*a, pageRequest(*a, "GET", "/api/discover"), gone); });
    g.waitArrived();
    gone.cancel();
    // Joined while the gate is still shut, so the cancelled request has to return without waiting
    // for the search to end.
    t.join();
    EXPECT_EQ(left.status, 400);
    qv::httpResponse later;
    std::thread t2([&] { later = call(*a, pageRequest(*a, "GET", "/api/discover")); });
    // The request that left still counts in joined(), so 2 means that the later one has joined
    // too.
    while (a->search.joined() < 2)
        std::this_thread::yield();
    g.open();
    t2.join();
    EXPECT_EQ(later.status, 200);
    // One start across both requests shows that the cancelled one did not take the search down
    // with it.
    EXPECT_EQ(a->search.started(), 1);
}

}  // namespace
