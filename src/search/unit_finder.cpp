// The search on the network: sockets per interface, queries at fixed times, replies read until
// the listening time ends, probes started as soon as a unit is known.
#include "search/unit_finder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "core/tcp_connect.hpp"
#include "search/mdns.hpp"

namespace qv {

namespace {

// The cap counts searchable interfaces, even those on which no socket opens. Each one yields at
// most an IPv4 and an IPv6 socket, so a search holds no more than 32.
constexpr std::size_t kMaxInterfaces = 16;
// Probes per search: units of a known make have a share of their own, so that a crowd of plain
// file servers cannot leave a NAS unprobed.
constexpr std::size_t kMaxProbes = 64;
// Units without a make stop at 32 of the 64 probes; the other 32 can only go to units whose make
// is known.
constexpr std::size_t kMaxProbesWithoutMake = kMaxProbes / 2;

// Time left for one poll, cut to 0..50 ms: 120 ms left gives 50, 20 ms gives 20, a passed deadline
// gives 0. The upper bound lets the calling loops look at the context again soon, since poll does
// not wake for it; the lower bound matters because a negative timeout makes poll wait without end.
int pollSlice(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50));
}

// Reads from a connected socket until stop() says enough, the peer closes, max bytes have come
// or the time is up.
template <class Stop>
std::string readSome(const Context& ctx, int fd, Clock::time_point until, std::size_t max,
                     Stop stop) {
    std::string got;
    // stop is asked before each read, so it must cope with an empty string. The caller gets
    // whatever arrived and cannot tell from it whether the peer closed, the time ran out or the
    // limit was reached.
    while (got.size() < max && !stop(got) && !ctx.done() && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, pollSlice(until));
        if (n <= 0)
            continue;
        char buf[1024];
        // Never asks for more than is still allowed: with max 255 and 200 bytes received, at most
        // 55. The loop condition keeps this above zero, so a result of 0 means that the peer
        // closed.
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, max - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// The socket must be non-blocking: drain reads until recvfrom fails, and would hang on an empty
// queue otherwise. Where socket() does not take the flags, fcntl sets them afterwards. A failure
// comes back as a negative descriptor.
int openUdp(int family) {
#ifdef __APPLE__
    int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
#else
    return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#endif
}

struct endpoint {
    uniqueFd fd;
    int family = 0;
    unsigned index = 0;
    // Borrowed from the list of interfaces, which must neither go away nor reallocate while the
    // endpoint is in use; drain checks senders against it.
    const netInterface* link = nullptr;
    sockaddr_storage to{};
    socklen_t toLen = 0;
};

// A socket bound to the interface's address on an ephemeral port, sending to the mDNS group.
std::optional<endpoint> openEndpoint(const netInterface& i, const netAddress& a, int mdnsPort) {
    endpoint e;
    e.family = a.family;
    e.index = i.index;
    e.link = &i;
    e.fd = uniqueFd(openUdp(a.family));
    if (e.fd.get() < 0)
        return std::nullopt;
    const int fd = e.fd.get();
    if (a.family == AF_INET) {
        // The port stays 0 from the empty braces, which makes bind choose a free one.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        std::memcpy(&local.sin_addr, a.bytes.data(), 4);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return std::nullopt;
        in_addr ifaddr{};
        std::memcpy(&ifaddr, a.bytes.data(), 4);
        unsigned char ttl = 255, loop = 0;
        // Without this the routing table would choose the way out, and the query could leave on
        // another interface than the one this endpoint stands for. That is why a failure here
        // gives up the endpoint, while the TTL and loop settings may fail unnoticed.
        if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0)
            return std::nullopt;
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        auto* to = reinterpret_cast<sockaddr_in*>(&e.to);
        to->sin_family = AF_INET;
        to->sin_port = htons(static_cast<std::uint16_t>(mdnsPort));
        ::inet_pton(AF_INET, "224.0.0.251", &to->sin_addr);
        e.toLen = sizeof(sockaddr_in);
    } else {
        int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        std::memcpy(&local.sin6_addr, a.bytes.data(), 16);
        // A link-local address exists once per link, so bind needs the interface index to know
        // which one is meant. The group address below is link-local too and gets the same index.
        local.sin6_scope_id = i.index;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return std::nullopt;
        unsigned index = i.index;
        // The IPv6 options take an int and the interface index, where the IPv4 ones above take an
        // unsigned char and the interface's address.
        int hops = 255, loop = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0)
            return std::nullopt;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
        auto* to = reinterpret_cast<sockaddr_in6*>(&e.to);
        to->sin6_family = AF_INET6;
        to->sin6_port = htons(static_cast<std::uint16_t>(mdnsPort));
        ::inet_pton(AF_INET6, "ff02::fb", &to->sin6_addr);
        to->sin6_scope_id = i.index;
        e.toLen = sizeof(sockaddr_in6);
    }
    return e;
}

// Turns a socket address into a netAddress, with the port in host byte order. An IPv4 address
// fills only the first four bytes. For another family the result is empty and port keeps its old
// value. An IPv6 scope is not carried over; drain takes the interface from the endpoint instead.
std::optional<netAddress> senderOf(const sockaddr_storage& from, int& port) {
    netAddress a;
    if (from.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&from);
        a.family = AF_INET;
        std::memcpy(a.bytes.data(), &s->sin_addr, 4);
        port = ntohs(s->sin_port);
        return a;
    }
    if (from.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&from);
        a.family = AF_INET6;
        std::memcpy(a.bytes.data(), &s->sin6_addr, 16);
        port = ntohs(s->sin6_port);
        return a;
    }
    return std::nullopt;
}

struct probeResult {
    std::optional<bool> ssh;
    // Also false when the check was not run, so it can only add a make, not rule one out.
    bool heartbeat = false;
};

std::string probeKey(const nasUnit& u) {
    return std::to_string(u.scope) + "/" + u.addresses.front().text();
}

}  // namespace

bool searchable(const netInterface& i) {
    if (!i.up || !i.multicast || i.pointToPoint || i.loopback)
        return false;
    // Compared as prefixes: "br-" catches "br-1a2b" but leaves a bridge named "br0" searchable,
    // and "wg" catches "wg0".
    for (std::string_view prefix : {"docker", "br-", "veth", "virbr", "tun", "wg"}) {
        if (std::string_view(i.name).starts_with(prefix))
            return false;
    }
    return true;
}

bool onLink(const netInterface& i, const netAddress& sender) {
    if (isLinkLocal6(sender))
        return true;
    for (std::size_t n = 0; n < i.addresses.size(); ++n) {
        const netAddress& own = i.addresses[n];
        if (own.family != sender.family)
            continue;
        const unsigned bits = own.family == AF_INET ? 32 : 128;
        // An address without a recorded prefix must match in full. The cut to the address's own
        // width keeps the bit loop inside its bytes.
        const unsigned prefix = n < i.prefixes.size() ? std::min(i.prefixes[n], bits) : bits;
        bool same = true;
        for (unsigned b = 0; b < prefix && same; ++b) {
            const unsigned mask = 0x80u >> (b % 8);
            same = (own.bytes[b / 8] & mask) == (sender.bytes[b / 8] & mask);
        }
        if (same)
            return true;
    }
    return false;
}

namespace {

// The length of an address's netmask: its leading one bits. (Some systems leave the mask's own
// family unset, so the address's family tells how to read it.)
unsigned prefixLength(const sockaddr* mask, int family) {
    if (!mask)
        return family == AF_INET ? 32 : 128;
    const auto* bytes = family == AF_INET
                            ? reinterpret_cast<const unsigned char*>(
                                  &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                            : reinterpret_cast<const unsigned char*>(
                                  &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    const unsigned size = family == AF_INET ? 4 : 16;
    unsigned ones = 0;
    for (unsigned b = 0; b < size * 8 && (bytes[b / 8] & (0x80u >> (b % 8))); ++b)
        ++ones;
    return ones;
}

}  // namespace

std::vector<netInterface> listInterfaces() {
    std::vector<netInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    // getifaddrs gives an entry per address, so one interface can turn up several times. Entries
    // are merged by name, and the flags come from the first one seen.
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_name)
            continue;
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const netInterface& i) { return i.name == p->ifa_name; });
        if (it == out.end()) {
            // Beyond 64 interfaces new names are skipped, but the loop goes on, because later
            // entries may still bring addresses for interfaces already listed.
            if (out.size() >= 64)
                continue;
            netInterface i;
            i.name = p->ifa_name;
            i.index = ::if_nametoindex(p->ifa_name);
            i.up = (p->ifa_flags & IFF_UP) != 0;
            i.multicast = (p->ifa_flags & IFF_MULTICAST) != 0;
            i.pointToPoint = (p->ifa_flags & IFF_POINTOPOINT) != 0;
            i.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
            out.push_back(std::move(i));
            // push_back may have moved the vector's storage, which makes the old iterator invalid.
            it = out.end() - 1;
        }
        if (!p->ifa_addr || it->addresses.size() >= 16)
            continue;
        int port = 0;
        sockaddr_storage ss{};
        std::memcpy(
            &ss, p->ifa_addr,
            p->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        if (p->ifa_addr->sa_family == AF_INET || p->ifa_addr->sa_family == AF_INET6) {
            if (auto a = senderOf(ss, port)) {
                // Address and prefix are added together, so that the same position in both lists
                // belongs to one address; onLink relies on this.
                it->addresses.push_back(*a);
                it->prefixes.push_back(prefixLength(p->ifa_netmask, p->ifa_addr->sa_family));
            }
        }
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<bool> probeSsh(const Context& ctx, const netAddress& address, unsigned scope,
                             int port, Clock::duration wait) {
    // Taken before connecting, so that connecting and reading share one wait: if the connection
    // takes 1 s of 3 s, 2 s remain for the banner.
    const Clock::time_point until = Clock::now() + wait;
    auto conn = tcpConnect(ctx, address, port, wait, scope);
    // A refusal means the host answered and nothing listens on the port, which is a definite no.
    // Other failures say nothing about SSH.
    if (!conn)
        return conn.error().systemError() == ECONNREFUSED ? std::optional<bool>(false)
                                                          : std::nullopt;
    // Four bytes are enough to compare with "SSH-", and a line break ends a shorter greeting, so a
    // server that sends little does not use up the whole wait.
    const std::string banner = readSome(ctx, conn->get(), until, 255, [](const std::string& s) {
        return s.size() >= 4 || s.find('\n') != std::string::npos;
    });
    if (banner.starts_with("SSH-"))
        return true;
    return std::nullopt;
}

bool ugreenHeartbeat(const Context& ctx, const netAddress& address, unsigned scope, int port,
                     Clock::duration wait) {
    const Clock::time_point until = Clock::now() + wait;
    auto conn = tcpConnect(ctx, address, port, wait, scope);
    if (!conn)
        return false;
    // An IPv6 address needs brackets in the Host header, or its colons would run into the port.
    std::string host = address.family == AF_INET6 ? "[" + address.text() + "]" : address.text();
    const std::string request = "GET /ugreen/v1/verify/heartbeat HTTP/1.0\r\nHost: " + host + ":" +
                                std::to_string(port) +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    // The request is small and goes out in one send; a partial send counts as failure.
    // MSG_NOSIGNAL keeps a connection closed by the peer from raising SIGPIPE.
    if (::send(conn->get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return false;
    // This stop never ends the read. The request asks the server to close, and that normally does;
    // a server that stays open costs the rest of the wait, and what it sent is still judged.
    const std::string answer =
        readSome(ctx, conn->get(), until, 8192, [](const std::string&) { return false; });
    if (!answer.starts_with("HTTP/1.1 200 ") && !answer.starts_with("HTTP/1.0 200 "))
        return false;
    const auto body = answer.find("\r\n\r\n");
    if (body == std::string::npos)
        return false;
    // With exceptions off, a malformed or cut-off body gives a discarded value, which is not an
    // object and fails the next test.
    const auto j = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
    if (!j.is_object())
        return false;
    const auto code = j.find("code");
    const auto msg = j.find("msg");
    // Each find result is compared with end() before it is used. The code must be a JSON integer,
    // so the string "200" does not count.
    return code != j.end() && code->is_number_integer() && *code == 200 && msg != j.end() &&
           msg->is_string() && *msg == "success";
}

namespace {

// The sockets of a search: on each searchable interface (at most kMaxInterfaces of them), one
// for its first IPv4 address and one for its first IPv6 link-local address that can be opened.
std::vector<endpoint> openEndpoints(const std::vector<netInterface>& links, int mdnsPort) {
    std::vector<endpoint> endpoints;
    std::size_t interfaces = 0;
    for (const netInterface& i : links) {
        if (!searchable(i) || interfaces >= kMaxInterfaces)
            continue;
        ++interfaces;
        bool v4 = false, v6 = false;
        for (const netAddress& a : i.addresses) {
            if (a.family == AF_INET && !v4) {
                if (auto e = openEndpoint(i, a, mdnsPort)) {
                    endpoints.push_back(std::move(*e));
                    v4 = true;
                }
            } else if (isLinkLocal6(a) && !v6) {
                if (auto e = openEndpoint(i, a, mdnsPort)) {
                    endpoints.push_back(std::move(*e));
                    v6 = true;
                }
            }
        }
    }
    return endpoints;
}

std::uint16_t queryId() {
    std::random_device rd;
    // Gives 1 to 65534, never 0: multicast DNS messages sent unasked carry the ID 0, and drain
    // must be able to tell them from replies to this query.
    return static_cast<std::uint16_t>(1 + rd() % 0xfffe);
}

// The probes of one search, one per unit address, each in a task of its own.
class unitProbes {
  public:
    unitProbes(const Context& ctx, const finderSettings& settings)
        : ctx_(ctx), settings_(settings) {}

    // Starts the probes of the units not probed yet, in the order the list ranks them, so that
    // one sender's many units cannot take the probes of the others.
    void start(const std::vector<nasUnit>& units) {
        // Runs again after each round of replies, with all units known so far; the key check keeps
        // an address from being probed twice. If a later reply puts another address first, the key
        // changes and the unit counts as not yet probed.
        for (std::size_t i : rankOrder(units)) {
            const nasUnit& u = units[i];
            const std::string key = probeKey(u);
            if (probes_.contains(key) || probes_.size() >= kMaxProbes)
                continue;
            if (!u.platform) {
                if (withoutMake_ >= kMaxProbesWithoutMake)
                    continue;
                // Counted when the probe starts and not given back, even if later records tell the
                // unit's make.
                ++withoutMake_;
            }
            probes_[key] = probe(u);
        }
    }

    // What the probes found: SSH for every probed unit, the make of a UGREEN unit.
    void tell(std::vector<nasUnit>& units) {
        for (nasUnit& u : units) {
            auto it = probes_.find(probeKey(u));
            if (it == probes_.end())
                continue;
            // Blocks until this probe has finished. The future is shared because get() on a plain
            // one would leave it invalid for the later wait(), and because two units with the same
            // key read the same result.
            const probeResult r = it->second.get();
            u.ssh = r.ssh;
            if (!u.platform && r.heartbeat)
                u.platform = nasPlatform::ugreen;
        }
    }

    // Waits for every probe, also those of units left out: nothing outlives the search.
    void wait() {
        for (auto& [key, f] : probes_)
            f.wait();
    }

  private:
    // The SSH banner probe and, for a file server without a make, the heartbeat check beside it.
    std::shared_future<probeResult> probe(const nasUnit& u) const {
        // Copied, since the task outlives the list of units that start was called with.
        const netAddress a = u.addresses.front();
        // Only a link-local address needs an interface to be dialled; for others the scope is 0.
        const unsigned scope = isLinkLocal6(a) ? u.scope : 0;
        const bool heartbeat = !u.platform && (u.smb || u.deviceInfo);
        // The async policy is given explicitly: by default the library may put the work off until
        // get(), and nothing would run while the search listens.
        return std::async(std::launch::async,
                          [ctx = ctx_, a, scope, heartbeat, settings = settings_] {
                              probeResult r;
                              std::future<bool> hb;
                              if (heartbeat) {
                                  // The references stay valid because the outer task waits for
                                  // this one: through get(), or in the future's destructor if the
                                  // SSH probe throws. Side by side the two take about 3 s with the
                                  // default waits, not 5 s.
                                  hb = std::async(std::launch::async, [&] {
                                      return ugreenHeartbeat(ctx, a, scope, settings.heartbeatPort,
                                                             settings.heartbeatWait);
                                  });
                              }
                              r.ssh = probeSsh(ctx, a, scope, settings.sshPort, settings.sshWait);
                              if (hb.valid())
                                  r.heartbeat = hb.get();
                              return r;
                          })
            .share();
    }

    Context ctx_;
    finderSettings settings_;
    std::map<std::string, std::shared_future<probeResult>> probes_;
    std::size_t withoutMake_ = 0;
};

// Reads the replies waiting on one socket into the book, a bounded number at a time so that no
// socket starves the rest; true when one of them brought records.
bool drain(const endpoint& e, std::uint16_t id, int mdnsPort, std::vector<std::uint8_t>& buf,
           unitBook& book) {
    bool added = false;
    // Rejected datagrams count towards the 64 too. What is left stays in the socket's queue, and
    // the next poll reports it at once.
    for (int round = 0; round < 64; ++round) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(e.fd.get(), buf.data(), buf.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0)
            break;
        // A DNS header has 12 bytes. Shorter or oversized datagrams are dropped and reading goes
        // on with the next one.
        if (static_cast<std::size_t>(n) > kMdnsMaxReply || n < 12)
            continue;
        int port = 0;
        auto sender = senderOf(from, port);
        if (!sender || port != mdnsPort || !isHomeAddress(*sender) || !onLink(*e.link, *sender))
            continue;
        // The ID is in network byte order: bytes 0x12 and 0x34 make 0x1234. The length check above
        // guarantees that both bytes belong to this datagram.
        if (((buf[0] << 8) | buf[1]) != id)
            continue;
        const auto records = readMdnsReply({buf.data(), static_cast<std::size_t>(n)});
        if (records.empty())
            continue;
        book.add(records, *sender, e.index);
        added = true;
    }
    return added;
}

// Sends the query at the settings' times and reads the replies into the book until the
// listening time ends; heard runs after each round of replies that brought records.
template <class Heard>
void listen(const Context& ctx, const finderSettings& settings,
            const std::vector<endpoint>& endpoints, unitBook& book, Heard heard) {
    // One ID serves all sendings, so a slow reply to the first query still counts after the second
    // has gone out.
    const std::uint16_t id = queryId();
    const std::vector<std::uint8_t> query = mdnsQuery(id);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + settings.listen;
    std::size_t nextSend = 0;
    // One byte more than the largest reply, so that an oversized datagram shows by its length even
    // where recvfrom reports only the bytes it copied.
    std::vector<std::uint8_t> buf(kMdnsMaxReply + 1);
    while (!ctx.done()) {
        const Clock::time_point now = Clock::now();
        if (now >= end)
            break;
        // Sends at most one query per turn and looks only at the next time, so sendAt must be in
        // ascending order. Times missed by a delay are caught up in the following turns.
        if (nextSend < settings.sendAt.size() && now >= start + settings.sendAt[nextSend]) {
            for (const endpoint& e : endpoints) {
                ::sendto(e.fd.get(), query.data(), query.size(), 0,
                         reinterpret_cast<const sockaddr*>(&e.to), e.toLen);
            }
            ++nextSend;
        }
        // The nearer of the next sending and the end: with the default times, 1 s after the first
        // query, then 3 s, then 3.5 s.
        Clock::time_point wake = end;
        if (nextSend < settings.sendAt.size())
            wake = std::min(wake, start + settings.sendAt[nextSend]);
        std::vector<pollfd> fds;
        for (const endpoint& e : endpoints)
            fds.push_back({e.fd.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), pollSlice(wake)) <= 0)
            continue;
        bool added = false;
        // The entries of fds and endpoints match by position. drain stands before the "or", so
        // every readable socket is read even when an earlier one already brought records.
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents & POLLIN)
                added = drain(endpoints[k], id, settings.mdnsPort, buf, book) || added;
        }
        if (added)
            heard();
    }
}

}  // namespace

Result<std::vector<nasUnit>> findUnits(const Context& ctx, const finderSettings& settings) {
    // The endpoints point into links: both live until the search ends.
    const std::vector<netInterface> links = listInterfaces();
    const std::vector<endpoint> endpoints = openEndpoints(links, settings.mdnsPort);
    if (endpoints.empty())
        return std::vector<nasUnit>{};
    unitBook book;
    unitProbes probes(ctx, settings);
    // Probes start while replies still come in, so their waits overlap with the listening time
    // instead of adding to it.
    listen(ctx, settings, endpoints, book, [&] { probes.start(book.units()); });

    std::vector<nasUnit> units = book.units();
    // Must come before nasUnits: a unit offering only _device-info._tcp may owe its make to the
    // heartbeat, and would be left out without it.
    probes.tell(units);
    std::vector<nasUnit> out = nasUnits(std::move(units));
    probes.wait();
    // A cancelled search still returns the units it found; the context's error is reported only
    // when there are none.
    if (auto e = ctx.err(); e && out.empty())
        return fail(*e);
    return out;
}

}  // namespace qv
