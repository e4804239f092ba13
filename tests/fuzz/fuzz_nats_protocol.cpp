// What a hostile server may send on the delivery's connection: the op parser takes any
// bytes without reading past them or past its bounds, every view it gives lies inside
// the bytes, an op parsed once parses the same from exactly the bytes it used, and the
// INFO and URL readers keep their bounds.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "bridge/nats/wire/Protocol.h"

using namespace bridge::nats::wire;

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ParseLimits limits;
    limits.maxControlLine = 256;
    limits.maxMessage = 512;
    std::string_view rest = bytes;
    for (int ops = 0; ops < 64; ++ops) {
        const Parsed p = parseServerOp(rest, limits);
        if (p.result != Parsed::Result::Op) {
            FUZZ_CHECK(p.used == 0);
            if (p.result == Parsed::Result::More) {
                // Nothing past a bound is held back as incomplete.
                FUZZ_CHECK(rest.size() <= limits.maxControlLine + limits.maxMessage + 8);
            }
            break;
        }
        FUZZ_CHECK(p.used > 0 && p.used <= rest.size());
        const std::string_view used = rest.substr(0, p.used);
        for (const std::string_view v :
             {p.op.subject, p.op.reply, p.op.headers, p.op.payload, p.op.text}) {
            FUZZ_CHECK(inside(v, used));
        }
        if (p.op.kind == ServerOp::Kind::Msg) {
            FUZZ_CHECK(p.op.headers.size() + p.op.payload.size() <= limits.maxMessage);
            FUZZ_CHECK(!p.op.subject.empty());
            const int status = headerStatus(p.op.headers);
            FUZZ_CHECK(status >= 0 && status <= 999);
        }
        if (p.op.kind == ServerOp::Kind::Info) {
            if (const auto info = parseInfo(p.op.text)) {
                FUZZ_CHECK(info->connectUrls.size() <= kMaxConnectUrls);
                for (const std::string& url : info->connectUrls) {
                    FUZZ_CHECK(!url.empty() && url.size() <= kMaxConnectUrl);
                }
            }
        }
        const Parsed again = parseServerOp(used, limits);
        FUZZ_CHECK(again.result == Parsed::Result::Op && again.used == p.used &&
                   again.op.kind == p.op.kind && again.op.payload == p.op.payload &&
                   again.op.sid == p.op.sid);
        rest.remove_prefix(p.used);
    }
    (void)parseInfo(bytes);
    std::string error;
    if (const auto url = parseServerUrl(bytes, error)) {
        FUZZ_CHECK(!url->host.empty() && url->port != 0);
        FUZZ_CHECK(url->token.empty() || (url->user.empty() && url->password.empty()));
    }
    return 0;
}
