// Query building and reply reading through ldns.
#include "search/mdns.hpp"

#include <ldns/ldns.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace qv {

namespace {

// Freeing the packet also frees the records pushed into it, so a record must have only one owner
// at a time.
struct pktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using pktPtr = std::unique_ptr<ldns_pkt, pktFree>;

// The labels of a domain name rdf; false when it is no well-formed name.
bool labelsOf(const ldns_rdf* rdf, std::vector<std::string>& out) {
    // A failure part way leaves the labels read so far in out, so callers must drop the record
    // when this returns false.
    out.clear();
    if (!rdf || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME)
        return false;
    const std::uint8_t* d = ldns_rdf_data(rdf);
    const std::size_t n = ldns_rdf_size(rdf);
    std::size_t i = 0;
    // Each label is a length byte and that many bytes, and a zero byte ends the name. For
    // "nas.local" the data is 3 nas 5 local 0, 11 bytes: i goes 0, 4, 10, and the zero at 10 is
    // accepted because 10 + 1 == 11.
    while (i < n) {
        const std::size_t len = d[i];
        if (len == 0)
            return i + 1 == n;
        // Checked before the label is copied, so a length that runs past the data is never
        // followed.
        if (len > 63 || i + 1 + len > n || out.size() >= 127)
            return false;
        out.emplace_back(reinterpret_cast<const char*>(d + i + 1), len);
        i += 1 + len;
    }
    return false;
}

void readSection(const ldns_rr_list* list, std::vector<mdnsRecord>& out) {
    if (!list)
        return;
    // The limit counts the records kept in out, which both sections of a reply share; skipped
    // records use up none of it.
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(list) && out.size() < kMdnsMaxRecords; ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(list, i);
        // mDNS sets the top bit of the class for a cache flush; only class IN counts.
        if ((ldns_rr_get_class(rr) & 0x7fff) != LDNS_RR_CLASS_IN)
            continue;
        mdnsRecord r;
        if (!labelsOf(ldns_rr_owner(rr), r.owner))
            continue;
        const std::size_t fields = ldns_rr_rd_count(rr);
        // A continue in these cases goes on to the next record of the loop, so a half-filled r is
        // never stored.
        switch (ldns_rr_get_type(rr)) {
            case LDNS_RR_TYPE_PTR:
                r.type = mdnsRecord::kind::ptr;
                if (fields != 1 || !labelsOf(ldns_rr_rdf(rr, 0), r.target))
                    continue;
                break;
            case LDNS_RR_TYPE_SRV: {
                r.type = mdnsRecord::kind::srv;
                // The SRV fields are priority, weight, port and target. The port's size is checked
                // before it is read as a 16-bit number.
                if (fields != 4 || ldns_rdf_size(ldns_rr_rdf(rr, 2)) != 2 ||
                    !labelsOf(ldns_rr_rdf(rr, 3), r.target))
                    continue;
                r.port = ldns_rdf2native_int16(ldns_rr_rdf(rr, 2));
                break;
            }
            case LDNS_RR_TYPE_TXT:
                r.type = mdnsRecord::kind::txt;
                // Each TXT string starts with its own length: "a=b" is stored as 4 bytes, the
                // first being 3. A string whose length disagrees is left out, but the record and
                // its other strings stay.
                for (std::size_t k = 0; k < fields && r.texts.size() < kMdnsMaxTexts; ++k) {
                    const ldns_rdf* f = ldns_rr_rdf(rr, k);
                    const std::size_t size = ldns_rdf_size(f);
                    if (size < 1 || ldns_rdf_data(f)[0] + 1u != size)
                        continue;
                    r.texts.emplace_back(reinterpret_cast<const char*>(ldns_rdf_data(f)) + 1,
                                         size - 1);
                }
                break;
            case LDNS_RR_TYPE_A:
                r.type = mdnsRecord::kind::a;
                if (fields != 1 || ldns_rdf_size(ldns_rr_rdf(rr, 0)) != 4)
                    continue;
                r.address.family = AF_INET;
                // The size check above makes this copy of exactly 4 bytes safe to read; the bytes
                // stay in network order.
                std::memcpy(r.address.bytes.data(), ldns_rdf_data(ldns_rr_rdf(rr, 0)), 4);
                break;
            case LDNS_RR_TYPE_AAAA:
                r.type = mdnsRecord::kind::aaaa;
                if (fields != 1 || ldns_rdf_size(ldns_rr_rdf(rr, 0)) != 16)
                    continue;
                r.address.family = AF_INET6;
                std::memcpy(r.address.bytes.data(), ldns_rdf_data(ldns_rr_rdf(rr, 0)), 16);
                break;
            default:
                continue;
        }
        out.push_back(std::move(r));
    }
}

}  // namespace

// Gives an empty vector on any failure, never a query with only some of the services.
std::vector<std::uint8_t> mdnsQuery(std::uint16_t id) {
    pktPtr pkt(ldns_pkt_new());
    std::vector<std::uint8_t> out;
    if (!pkt)
        return out;
    ldns_pkt_set_id(pkt.get(), id);
    for (std::string_view service : kMdnsServices) {
        const std::string name = std::string(service) + ".local.";
        ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
        ldns_rr* rr = ldns_rr_new();
        // Neither object belongs to the other yet, so both are freed here.
        if (!owner || !rr) {
            ldns_rdf_deep_free(owner);
            ldns_rr_free(rr);
            return out;
        }
        // From here rr owns the name, and freeing rr frees both.
        ldns_rr_set_owner(rr, owner);
        ldns_rr_set_type(rr, LDNS_RR_TYPE_PTR);
        ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
        ldns_rr_set_question(rr, true);
        // A successful push hands rr to the packet; only after a failed one must it be freed here.
        if (!ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, rr)) {
            ldns_rr_free(rr);
            return out;
        }
    }
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&wire, pkt.get(), &size) == LDNS_STATUS_OK && wire)
        out.assign(wire, wire + size);
    // ldns allocated this buffer, so it is released with the library's own macro once its bytes
    // are copied.
    LDNS_FREE(wire);
    return out;
}

std::vector<mdnsRecord> readMdnsReply(std::span<const std::uint8_t> message) {
    std::vector<mdnsRecord> out;
    if (message.size() < LDNS_HEADER_SIZE || message.size() > kMdnsMaxReply)
        return out;
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, message.data(), message.size()) != LDNS_STATUS_OK || !raw)
        return out;
    pktPtr pkt(raw);
    if (!ldns_pkt_qr(pkt.get()) || ldns_pkt_get_rcode(pkt.get()) != LDNS_RCODE_NOERROR)
        return out;
    // Answers are read first, so when they reach kMdnsMaxRecords the additional section adds
    // nothing.
    readSection(ldns_pkt_answer(pkt.get()), out);
    readSection(ldns_pkt_additional(pkt.get()), out);
    return out;
}

// The labels nas and local give "nas.local", with no final dot. Dots inside a label are not
// escaped, so the result cannot always be split back into the same labels.
std::string joinLabels(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& l : labels) {
        if (!out.empty())
            out.push_back('.');
        out += l;
    }
    return out;
}

}  // namespace qv
