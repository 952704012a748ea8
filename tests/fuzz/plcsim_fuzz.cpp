// The simulator's request parser: the input is what arrives on its line. The framer cuts it into
// requests and each is served by a simulated PLC with stations of the three PlcTypes, as the
// I/O loop of calvex-plcsim does (reads of one byte to the whole input at once, chosen by the
// first byte, so that frames split over reads are reached too).
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "tools/plcsim/framer.h"
#include "tools/plcsim/protocol.h"

namespace {

constexpr std::int64_t kCharTimeNs = 1'041'666;  // 9600 baud, 8N1

bool well_formed_reply(std::string_view reply) {
    return reply.empty() || (reply.size() >= 4 && reply.front() == '(' && reply.back() == '\r');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = data[0] == 0 ? size : data[0];
    const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
    plcsim::Plc plc;
    plc.add_station(1, 2);
    plc.add_station(5, 0);
    plc.add_station(6, 1);
    plcsim::Framer framer;
    for (std::size_t at = 0; at < line.size(); at += piece) {
        for (const plcsim::RxEvent& e : framer.feed(line.substr(at, piece))) {
            if (e.kind != plcsim::RxEvent::Kind::Frame) {
                continue;
            }
            if (e.bytes.empty() || e.bytes.front() != '(' || e.bytes.back() != '\r') {
                std::abort();  // a frame runs from "(" through CR
            }
            const plcsim::Outcome out = plc.handle(e.bytes, kCharTimeNs);
            if (!well_formed_reply(out.reply)) {
                std::abort();
            }
        }
    }
    return 0;
}
